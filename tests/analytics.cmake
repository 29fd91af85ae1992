# The analytics subsystem end to end, against the test service on loopback.
vorlan_test(AnalyticsTest analyticsTest.cc testMain.cc)
target_compile_definitions(AnalyticsTest PRIVATE
  "VORLAN_TEST_SERVICE=\"${PROJECT_SOURCE_DIR}/testing/service/kestserv.py\"")
