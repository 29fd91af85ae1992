# What `cmake --install` puts below the prefix, and the files a consumer
# finds the library with: find_package(Vorlan) and pkg-config's vorlan.
#
# Components: "runtime" (the shared library and the vorlan tool) and
# "development" (the headers, the development link, the CMake and
# pkg-config files, vorlan-stamp, the reference pages and the Java binding's
# Javadoc). The Debian packages follow
# them (cmake/package.cmake).
include(CMakePackageConfigHelpers)

set(VORLAN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Vorlan)

install(TARGETS Vorlan EXPORT VorlanTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
          COMPONENT runtime NAMELINK_COMPONENT development)
install(FILES ${PROJECT_SOURCE_DIR}/include/vorlan.h
              ${PROJECT_BINARY_DIR}/include/vorlanVersion.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
install(TARGETS vorlan
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(TARGETS vorlan-stamp
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT development)

# The reference, compressed as man(1) reads it: a page per exported function
# and the overview vorlan(3) for developers, vorlan-stamp(1) with the
# stamping tool, vorlan(1) with the vorlan tool. gzip -n leaves the name and
# time out, so that the same pages compress to the same bytes.
find_program(VORLAN_GZIP gzip REQUIRED)
set(manSource ${PROJECT_SOURCE_DIR}/doc/man)
file(GLOB pages RELATIVE ${manSource} CONFIGURE_DEPENDS
     ${manSource}/man*/*.[1-9])
set(compressedPages "")
foreach(page IN LISTS pages)
  set(compressed ${PROJECT_BINARY_DIR}/man/${page}.gz)
  get_filename_component(section ${page} DIRECTORY)
  add_custom_command(OUTPUT ${compressed}
    COMMAND ${CMAKE_COMMAND} -E make_directory
            ${PROJECT_BINARY_DIR}/man/${section}
    COMMAND sh -c "\"$0\" -9n -c \"$1\" > \"$2\""
            ${VORLAN_GZIP} ${manSource}/${page} ${compressed}
    DEPENDS ${manSource}/${page}
    VERBATIM)
  list(APPEND compressedPages ${compressed})
  if(page STREQUAL "man1/vorlan.1")
    set(component runtime)
  else()
    set(component development)
  endif()
  install(FILES ${compressed}
    DESTINATION ${CMAKE_INSTALL_MANDIR}/${section} COMPONENT ${component})
endforeach()
add_custom_target(vorlanManPages ALL DEPENDS ${compressedPages})

install(EXPORT VorlanTargets NAMESPACE Vorlan::
  DESTINATION ${VORLAN_CMAKE_DIR} COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/VorlanConfig.cmake.in
  ${PROJECT_BINARY_DIR}/VorlanConfig.cmake
  INSTALL_DESTINATION ${VORLAN_CMAKE_DIR})
# The soname changes with the major version only.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/VorlanConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/VorlanConfig.cmake
              ${PROJECT_BINARY_DIR}/VorlanConfigVersion.cmake
  DESTINATION ${VORLAN_CMAKE_DIR} COMPONENT development)

file(RELATIVE_PATH VORLAN_PC_TO_PREFIX
  ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" VORLAN_PC_TO_PREFIX "${VORLAN_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/vorlan.pc.in
  ${PROJECT_BINARY_DIR}/vorlan.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vorlan.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

# The Java binding's jar, when the build has one, and its Javadoc for
# developers.
if(TARGET vorlanJava)
  install_jar(vorlanJava DESTINATION ${CMAKE_INSTALL_DATADIR}/java
    COMPONENT runtime)
endif()
if(TARGET vorlanJavadoc)
  get_target_property(javadocDir vorlanJavadoc VORLAN_JAVADOC_DIR)
  install(DIRECTORY ${javadocDir}/
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/libvorlan-dev/javadoc
    COMPONENT development)
endif()
