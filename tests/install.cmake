# The installation as a consumer sees it. The sanitizer builds' library needs
# its runtime loaded first, which a plain consumer does not do: there the
# test would show nothing about the installation.
if(NOT VORLAN_SANITIZE AND NOT VORLAN_TSAN)
  add_test(NAME Install.FindPackageAndPkgConfig
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/installTest.sh ${PROJECT_BINARY_DIR}
            ${CMAKE_INSTALL_LIBDIR} ${PROJECT_VERSION} ${PROJECT_VERSION_MAJOR}
            ${CMAKE_C_COMPILER} ${CMAKE_CURRENT_SOURCE_DIR}/consumer
            $<TARGET_EXISTS:vorlanJavadoc>)
endif()

# The Debian packages installed with dpkg and used. They go below /usr for
# the length of the test, which no other test may see: it runs alone.
if(NOT VORLAN_SANITIZE AND NOT VORLAN_TSAN)
  add_test(NAME Install.DebianPackages
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/packageTest.sh ${PROJECT_BINARY_DIR}
            ${PROJECT_VERSION} ${PROJECT_VERSION_MAJOR} ${CMAKE_C_COMPILER}
            ${CMAKE_CURRENT_SOURCE_DIR}/consumer)
  set_tests_properties(Install.DebianPackages PROPERTIES
    RUN_SERIAL TRUE SKIP_RETURN_CODE 77)
endif()
