# An application of its own in another process, linked to the shared library.
add_executable(kvaClient kvaClient.c)
target_link_libraries(kvaClient PRIVATE Vorlan)
target_include_directories(kvaClient PRIVATE ${PROJECT_SOURCE_DIR}/include)

# The analytics subsystem end to end, against the test service on loopback.
vorlan_test(AnalyticsTest analyticsTest.cc testMain.cc)
target_compile_definitions(AnalyticsTest PRIVATE
  "VORLAN_TEST_SERVICE=\"${PROJECT_SOURCE_DIR}/testing/service/kestserv.py\""
  "VORLAN_KVA_CLIENT=\"$<TARGET_FILE:kvaClient>\"")
add_dependencies(AnalyticsTest kvaClient)
