# The offline cache: its file, its ring, resends, and the file shared with
# other processes (cacheWriter) and surviving closes and kills.
add_executable(cacheWriter cacheWriter.cc)
target_link_libraries(cacheWriter PRIVATE vorlan_internal)
target_include_directories(cacheWriter PRIVATE ${PROJECT_SOURCE_DIR}/tests)

vorlan_test(CacheTest cacheTest.cc testMain.cc)
target_compile_definitions(CacheTest PRIVATE
  "VORLAN_TEST_SERVICE=\"${PROJECT_SOURCE_DIR}/testing/service/kestserv.py\""
  "VORLAN_CACHE_WRITER=\"$<TARGET_FILE:cacheWriter>\"")
add_dependencies(CacheTest cacheWriter)
