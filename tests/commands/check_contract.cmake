# Fails when the committed contract module differs from what the native
# command table prints. Run with -DTOOL=<print_contract> -DCONTRACT=<file>.
execute_process(COMMAND ${TOOL} OUTPUT_VARIABLE printed RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "print_contract failed with status ${status}")
endif()
file(READ ${CONTRACT} committed)
if(NOT printed STREQUAL committed)
  message(FATAL_ERROR
    "web/src/bridge/contract.generated.ts differs from the native command table; "
    "run `make contract` and commit the file. The table prints:\n${printed}")
endif()
