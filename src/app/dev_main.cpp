// The development executable: the same application, trusting the local
// development service's certificate authority (CORVANE_DEV_CA_FILE). Never
// shipped; the shipped executable takes no authority from its environment.
#include "app/run.h"
#include "support/http.h"

int main(int argc, char** argv) {
  corvane::StartupOptions options;
  options.extra_ca_pem = support::http_test_trust();
  return corvane::run(argc, argv, options);
}
