# The example program, run as scripts/example.sh runs it: every event it
# reports must reach the analytics test service, without a problem.
add_test(NAME Example.EveryEventArrives
  COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/runExample.sh
          $<TARGET_FILE:vorlan-example>)

# The same against vorlan-service, as scripts/example.sh runs it: every
# event is stored in its database.
if(VORLAN_SERVICE)
  add_test(NAME Example.StoredByTheService
    COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/runServiceExample.sh
            $<TARGET_FILE:vorlan-example> $<TARGET_FILE:vorlan-service>)
endif()
