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

# The Debian packages, made in a build of their own configured for /usr
# (cmake/package.cmake) with this build's compilers, options and identity,
# checked by lintian, installed with dpkg and used. They go below /usr for
# the length of the test, which no other test may see: it runs alone.
if(NOT VORLAN_SANITIZE AND NOT VORLAN_TSAN)
  set(packageCache ${CMAKE_CURRENT_BINARY_DIR}/packageBuild.cmake)
  set(cacheText "# The package build's settings, from ${PROJECT_BINARY_DIR}.\n")
  foreach(var CMAKE_C_COMPILER CMAKE_CXX_COMPILER CMAKE_BUILD_TYPE
              VORLAN_STAMP_CUSTOMER_ID VORLAN_STAMP_PRODUCT_ID
              VORLAN_STAMP_FLAGS VORLAN_STAMP_MAX_CACHE VORLAN_STAMP_MAX_LOG
              VORLAN_STAMP_HOST VORLAN_STAMP_SUFFIX VORLAN_SERVICE_NAMESPACE
              VORLAN_LIBRARY_KEY)
    string(APPEND cacheText
      "set(${var} [==[${${var}}]==] CACHE STRING \"\" FORCE)\n")
  endforeach()
  string(APPEND cacheText
    "set(VORLAN_JAVA ${VORLAN_JAVA} CACHE BOOL \"\" FORCE)\n"
    "set(VORLAN_TESTS OFF CACHE BOOL \"\" FORCE)\n"
    "set(CMAKE_INSTALL_PREFIX /usr CACHE PATH \"\" FORCE)\n")
  file(WRITE ${packageCache} "${cacheText}")
  add_test(NAME Install.DebianPackages
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/packageTest.sh ${PROJECT_SOURCE_DIR}
            ${CMAKE_CURRENT_BINARY_DIR}/packageBuild ${packageCache}
            ${PROJECT_VERSION} ${PROJECT_VERSION_MAJOR} ${CMAKE_C_COMPILER}
            ${CMAKE_CURRENT_SOURCE_DIR}/consumer)
  set_tests_properties(Install.DebianPackages PROPERTIES
    RUN_SERIAL TRUE SKIP_RETURN_CODE 77)
endif()
