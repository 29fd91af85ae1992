# vorlan-service: its parts over the service's own library, and the program
# end to end against the library.
if(VORLAN_SERVICE)
  function(vorlan_service_test name)
    vorlan_test(${name} ${ARGN})
    target_link_libraries(${name} PRIVATE vorlan_service_core)
  endfunction()

  vorlan_service_test(ServiceProtocolTest serviceProtocolTest.cc testMain.cc)
  vorlan_service_test(ServiceStoreTest serviceStoreTest.cc testMain.cc)

  vorlan_service_test(ServiceOptionsTest serviceOptionsTest.cc testMain.cc)

  # The dashboard's JSON API over a fake store, and its files (compared
  # with the sources they are built from).
  vorlan_service_test(ServiceApiTest serviceApiTest.cc testMain.cc)
  target_compile_definitions(ServiceApiTest PRIVATE
    "VORLAN_SOURCE_DIR=\"${PROJECT_SOURCE_DIR}\"")

  # The dashboard in headless Chromium over what the example program
  # reported to the service. Debian's own python3, where python3-selenium
  # is installed; skipped (77) without chromium or chromedriver.
  find_program(VORLAN_SYSTEM_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
  add_test(NAME Service.Browser
    COMMAND ${VORLAN_SYSTEM_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/serviceBrowserTest.py
            --service $<TARGET_FILE:vorlan-service>
            --example $<TARGET_FILE:vorlan-example>
            --source ${PROJECT_SOURCE_DIR})
  set_tests_properties(Service.Browser PROPERTIES SKIP_RETURN_CODE 77)
endif()
