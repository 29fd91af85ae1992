vorlan_test(SysInfoProbeTest sysinfoProbeTest.cc testMain.cc)
vorlan_test(MachineIdentityTest machineIdentityTest.cc testMain.cc)

# Loads a work directory's system information from another process.
add_executable(sinfoLoader sinfoLoader.cc)
target_link_libraries(sinfoLoader PRIVATE vorlan_internal)
# Drives a work directory's system information from another process.
add_executable(sinfoClient sinfoClient.cc)
target_link_libraries(sinfoClient PRIVATE vorlan_internal)
vorlan_test(SysInfoDocTest sysinfoDocTest.cc testMain.cc)
target_compile_definitions(SysInfoDocTest PRIVATE
  "VORLAN_SINFO_LOADER=\"$<TARGET_FILE:sinfoLoader>\""
  "VORLAN_SINFO_CLIENT=\"$<TARGET_FILE:sinfoClient>\""
  "VORLAN_STORE_LOCKER=\"$<TARGET_FILE:storeLocker>\"")
add_dependencies(SysInfoDocTest sinfoLoader sinfoClient storeLocker)
