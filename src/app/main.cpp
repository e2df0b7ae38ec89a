/*
 * Program entry point: hands the arguments straight to run and returns its status.
 */
#include "app/run.h"

int main(int argc, char** argv) { return corvane::run(argc, argv); }
