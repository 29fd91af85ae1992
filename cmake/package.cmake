# Debian packages from the install components (cpack -G DEB), made in a
# build configured for the system's prefix:
#
#   cmake -S . -B build-deb -G Ninja -DCMAKE_INSTALL_PREFIX=/usr \
#     -DVORLAN_TESTS=OFF
#
# so that the library goes to the multiarch directory (GNUInstallDirs gives
# lib/x86_64-linux-gnu for /usr) and the pkg-config file names /usr. Below
# any other prefix cpack refuses. The packages:
#
#   libvorlan4     the runtime: the shared library and the Java binding's jar
#   vorlan-tools   the vorlan tool and its page
#   vorlan-service the analytics service and its page
#   libvorlan-dev  the headers, the development link, the CMake and
#                  pkg-config files, vorlan-stamp and the reference pages
#
# Each holds its copyright file and changelog in /usr/share/doc/PACKAGE;
# their version is the project's with the packaging's own revision.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME libvorlan)
set(CPACK_PACKAGE_VENDOR "Kestavorn")
set(CPACK_PACKAGE_CONTACT "libVorlan developers <vorlan@kestavorn.example>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# The revision counts packagings of one version; cmake/debian/changelog has
# an entry for each.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(VORLAN_DEB_VERSION ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime tools development)
if(VORLAN_SERVICE)
  list(APPEND CPACK_COMPONENTS_ALL service)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Every package's dependencies on other packages are found by
# dpkg-shlibdeps from what its programs and library link, and added to
# those given below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

# Each component's description starts with its own synopsis line (a
# CPACK_PACKAGE_DESCRIPTION_SUMMARY would be put in front of all three).
set(VORLAN_RUNTIME_PACKAGE libvorlan${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${VORLAN_RUNTIME_PACKAGE})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "usage analytics for applications - shared library
libVorlan reports how an application is used to an analytics service.
This package holds the shared library and its Java binding (vorlan.jar).")
# The shlibs file and the ldconfig trigger make the library known to the
# system and to packages built against it.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

# The tool names files after the library installed with it: that very
# version.
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME vorlan-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS
  "${VORLAN_RUNTIME_PACKAGE} (= ${VORLAN_DEB_VERSION})")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
  "usage analytics for applications - work directory tool
libVorlan reports how an application is used to an analytics service.
This package holds the vorlan tool, which shows what the library keeps in
its work directory on this machine and sets the user's privacy choice.")

# The service links the library's code statically; its dashboard serves
# Debian's Chart.js.
set(CPACK_DEBIAN_SERVICE_PACKAGE_NAME vorlan-service)
set(CPACK_DEBIAN_SERVICE_PACKAGE_SECTION net)
set(CPACK_DEBIAN_SERVICE_PACKAGE_DEPENDS "libjs-chart.js")
set(CPACK_COMPONENT_SERVICE_DESCRIPTION
  "usage analytics for applications - analytics service
libVorlan reports how an application is used to an analytics service.
This package holds that service, vorlan-service: it receives what the
library sends over HTTP or HTTPS, keeps it in SQLite or PostgreSQL and
shows the product's usage on a web dashboard with a JSON API.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libvorlan-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
  "${VORLAN_RUNTIME_PACKAGE} (= ${VORLAN_DEB_VERSION})")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
  "usage analytics for applications - development files
libVorlan reports how an application is used to an analytics service.
This package holds what building against it needs: the headers, the
CMake package (find_package(Vorlan)), the pkg-config file, the reference
pages of every function, the Java binding's Javadoc, and vorlan-stamp,
which changes the identity stamped into a built library.")

# The Java binding's Javadoc links to Debian's jQuery rather than carrying
# its own (cmake/debian/javadocJquery.cmake).
if(DEFINED VORLAN_JAVADOC_DESTINATION)
  string(APPEND CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
    ", libjs-jquery, libjs-jquery-ui")
  set(CPACK_VORLAN_JAVADOC_DIR
    ${CPACK_PACKAGING_INSTALL_PREFIX}/${VORLAN_JAVADOC_DESTINATION})
  set(CPACK_PRE_BUILD_SCRIPTS
    ${PROJECT_SOURCE_DIR}/cmake/debian/javadocJquery.cmake)
endif()

# The runtime package activates dpkg's ldconfig trigger rather than
# calling ldconfig (cmake/debian/ldconfigTrigger.cmake).
set(CPACK_VORLAN_RUNTIME_PACKAGE ${VORLAN_RUNTIME_PACKAGE})
set(CPACK_POST_BUILD_SCRIPTS
  ${PROJECT_SOURCE_DIR}/cmake/debian/ldconfigTrigger.cmake)

# /usr/share/doc/PACKAGE of each package: the copyright file and the
# changelog, compressed as Debian ships it; and what lintian is told to
# leave alone, each with its reason (cmake/debian/lintian-overrides). Only
# the packages carry them: a plain `cmake --install` installs no component
# that is excluded from all.
set(changelog ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz)
add_custom_command(OUTPUT ${changelog}
  COMMAND sh -c "\"$0\" -9n -c \"$1\" > \"$2\""
          ${VORLAN_GZIP} ${PROJECT_SOURCE_DIR}/cmake/debian/changelog
          ${changelog}
  DEPENDS ${PROJECT_SOURCE_DIR}/cmake/debian/changelog
  VERBATIM)
add_custom_target(vorlanDebianChangelog ALL DEPENDS ${changelog})
foreach(component IN LISTS CPACK_COMPONENTS_ALL)
  string(TOUPPER ${component} upper)
  set(docdir ${CMAKE_INSTALL_DATADIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${changelog}
    DESTINATION ${docdir} COMPONENT ${component} EXCLUDE_FROM_ALL)
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/lintian-overrides
    DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
    RENAME ${CPACK_DEBIAN_${upper}_PACKAGE_NAME}
    COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

if(NOT CMAKE_INSTALL_PREFIX MATCHES "^/usr/?$")
  set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackRefusal.cmake)
  file(WRITE ${CPACK_PROJECT_CONFIG_FILE}
    "message(FATAL_ERROR \"this build installs below ${CMAKE_INSTALL_PREFIX}; \"
  \"the Debian packages come from a build configured with \"
  \"-DCMAKE_INSTALL_PREFIX=/usr (cmake/package.cmake)\")\n")
endif()

include(CPack)
