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

# The record written as text against the record built as a tree.
vorlan_test(RecordTest recordTest.cc testMain.cc)

# The privacy choice across processes and builds: the application client,
# and a copy of the library stamped private by default.
vorlan_test(PrivacyTest privacyTest.cc testMain.cc)
target_compile_definitions(PrivacyTest PRIVATE
  "VORLAN_TEST_SERVICE=\"${PROJECT_SOURCE_DIR}/testing/service/kestserv.py\""
  "VORLAN_KVA_CLIENT=\"$<TARGET_FILE:kvaClient>\""
  "VORLAN_LIBRARY_FILE=\"$<TARGET_FILE:Vorlan>\""
  "VORLAN_STAMP_TOOL=\"$<TARGET_FILE:vorlan-stamp>\""
  "VORLAN_STORE_LOCKER=\"$<TARGET_FILE:storeLocker>\""
  VORLAN_BUILT_CUSTOMER_ID=${VORLAN_STAMP_CUSTOMER_ID}
  VORLAN_BUILT_PRODUCT_ID=${VORLAN_STAMP_PRODUCT_ID})
add_dependencies(PrivacyTest kvaClient Vorlan vorlan-stamp storeLocker)

# Bursts from many threads with the default bounds, in a program stamped
# with an offline cache large enough to hold a whole burst.
vorlan_test(BurstTest burstTest.cc testMain.cc)
target_compile_definitions(BurstTest PRIVATE
  "VORLAN_TEST_SERVICE=\"${PROJECT_SOURCE_DIR}/testing/service/kestserv.py\"")
add_dependencies(BurstTest vorlan-stamp)
add_custom_command(TARGET BurstTest POST_BUILD
  COMMAND vorlan-stamp set $<TARGET_FILE:BurstTest>
          --customer-id ${VORLAN_STAMP_CUSTOMER_ID}
          --product-id ${VORLAN_STAMP_PRODUCT_ID} --max-cache 268435456
  VERBATIM)
