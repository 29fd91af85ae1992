# The example program, run as scripts/example.sh runs it: every event it
# reports must reach the analytics test service, without a problem.
add_test(NAME Example.EveryEventArrives
  COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/runExample.sh
          $<TARGET_FILE:vorlan-example>)
