vorlan_test(SoapTest soapTest.cc testMain.cc)

# One exchange in a process of its own, run by SoapExchangeTest where the
# client needs an environment of its own.
add_executable(soapExchanger soapExchanger.cc)
target_link_libraries(soapExchanger PRIVATE vorlan_internal)

# Against the analytics test service, which needs python3, tinyproxy and
# nginx.
vorlan_test(SoapExchangeTest soapExchangeTest.cc testMain.cc)
target_compile_definitions(SoapExchangeTest PRIVATE
  "VORLAN_TEST_SERVICE=\"${PROJECT_SOURCE_DIR}/testing/service/kestserv.py\""
  "VORLAN_SOAP_EXCHANGER=\"$<TARGET_FILE:soapExchanger>\"")
add_dependencies(SoapExchangeTest soapExchanger)

# The test service's own tests: its cipher and its checks of requests.
add_test(NAME TestService.Python
  COMMAND python3 -m unittest discover -s ${PROJECT_SOURCE_DIR}/testing/service)
