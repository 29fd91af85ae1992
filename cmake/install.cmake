# What `cmake --install` puts below the prefix, and the files a consumer
# finds the library with: find_package(Vorlan) and pkg-config's vorlan.
#
# Components: "runtime" (the shared library and the Java binding's jar),
# "tools" (the vorlan tool and its page), "service" (vorlan-service and its
# page) and "development" (the headers,
# the development link, the CMake and pkg-config files, vorlan-stamp, the
# reference pages and the Java binding's Javadoc). The Debian packages
# follow them (cmake/package.cmake).
#
# The library directory is GNUInstallDirs': lib below most prefixes, the
# multiarch directory (lib/x86_64-linux-gnu) in a build configured with the
# prefix /usr on Debian.
include(CMakePackageConfigHelpers)

set(VORLAN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Vorlan)

install(TARGETS Vorlan EXPORT VorlanTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
          COMPONENT runtime NAMELINK_COMPONENT development)
install(FILES ${PROJECT_SOURCE_DIR}/include/vorlan.h
              ${PROJECT_BINARY_DIR}/include/vorlanVersion.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
install(TARGETS vorlan
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
install(TARGETS vorlan-stamp
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT development)
if(VORLAN_SERVICE)
  install(TARGETS vorlan-service
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT service)
endif()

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
    set(component tools)
  elseif(page STREQUAL "man1/vorlan-service.1")
    set(component service)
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

# Installed for the system (the prefix /usr, as the packages are), the
# pkg-config file names the prefix itself, so that pkg-config leaves out
# the system's directories (-I/usr/include); below any other prefix it
# finds the prefix from its own place, so that the installation may be
# moved as a whole (cmake --install --prefix DIR).
if(CMAKE_INSTALL_PREFIX MATCHES "^/usr/?$")
  set(VORLAN_PC_PREFIX /usr)
else()
  file(RELATIVE_PATH toPrefix
    ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
  string(REGEX REPLACE "/$" "" toPrefix "${toPrefix}")
  set(VORLAN_PC_PREFIX "\${pcfiledir}/${toPrefix}")
endif()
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
  set(VORLAN_JAVADOC_DESTINATION
    ${CMAKE_INSTALL_DATADIR}/doc/libvorlan-dev/javadoc)
  install(DIRECTORY ${javadocDir}/ DESTINATION ${VORLAN_JAVADOC_DESTINATION}
    COMPONENT development)
endif()
