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

  # An application of its own, one of many processes reporting at once.
  add_executable(serviceReporter serviceReporter.c)
  target_link_libraries(serviceReporter PRIVATE Vorlan)
  target_include_directories(serviceReporter PRIVATE
                             ${PROJECT_SOURCE_DIR}/include)

  # The program with the library reporting to it, in-process and through
  # the example program.
  vorlan_service_test(ServiceEndToEndTest serviceEndToEndTest.cc testMain.cc)
  target_compile_definitions(ServiceEndToEndTest PRIVATE
    "VORLAN_TEST_SERVICE=\"${PROJECT_SOURCE_DIR}/testing/service/kestserv.py\""
    "VORLAN_SERVICE_BIN=\"$<TARGET_FILE:vorlan-service>\""
    "VORLAN_EXAMPLE_BIN=\"$<TARGET_FILE:vorlan-example>\""
    "VORLAN_SERVICE_REPORTER=\"$<TARGET_FILE:serviceReporter>\"")
  add_dependencies(ServiceEndToEndTest vorlan-service vorlan-example
                   vorlan-stamp serviceReporter)
  # Stamped with an offline cache large enough for a whole burst, which the
  # stamped default would overwrite in part while the service is away.
  add_custom_command(TARGET ServiceEndToEndTest POST_BUILD
    COMMAND vorlan-stamp set $<TARGET_FILE:ServiceEndToEndTest>
            --customer-id ${VORLAN_STAMP_CUSTOMER_ID}
            --product-id ${VORLAN_STAMP_PRODUCT_ID} --max-cache 268435456
    VERBATIM)
endif()
