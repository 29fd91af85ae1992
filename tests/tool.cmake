# The vorlan tool as its own process, on work directories the library
# filled and holds in the test's process, some of them against the
# analytics test service.
vorlan_test(ToolTest toolTest.cc testMain.cc)
target_compile_definitions(ToolTest PRIVATE
  "VORLAN_TOOL=\"$<TARGET_FILE:vorlan>\""
  "VORLAN_LIBRARY=\"$<TARGET_FILE:Vorlan>\""
  "VORLAN_STORE_LOCKER=\"$<TARGET_FILE:storeLocker>\""
  "VORLAN_TEST_SERVICE=\"${PROJECT_SOURCE_DIR}/testing/service/kestserv.py\""
  VORLAN_BUILT_CUSTOMER_ID=${VORLAN_STAMP_CUSTOMER_ID}
  VORLAN_BUILT_PRODUCT_ID=${VORLAN_STAMP_PRODUCT_ID}
  VORLAN_BUILT_FLAGS=${VORLAN_STAMP_FLAGS})
add_dependencies(ToolTest vorlan Vorlan storeLocker)
