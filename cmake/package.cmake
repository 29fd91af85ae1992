# Debian packages from the install components (cpack -G DEB in the build):
# libvorlan4, the runtime (the shared library and the vorlan tool, with its
# page), and libvorlan-dev, for building against it (the header, the
# development link, the CMake and pkg-config files, vorlan-stamp and the
# reference pages). Both install below /usr; their version is the
# project's.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME libvorlan)
set(CPACK_PACKAGE_VENDOR "Kestavorn")
set(CPACK_PACKAGE_CONTACT "libVorlan developers <vorlan@kestavorn.example>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "usage analytics for desktop and server applications")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)

set(VORLAN_RUNTIME_PACKAGE libvorlan${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${VORLAN_RUNTIME_PACKAGE})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "libVorlan reports how an application is used to an analytics service.
This package holds the shared library and the vorlan tool, which shows
what the library keeps in its work directory on this machine.")
# Its dependencies are those of the library and the tool, found by
# dpkg-shlibdeps; the shlibs file and the ldconfig trigger make the
# library known to the system and to packages built against it.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libvorlan-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
  "${VORLAN_RUNTIME_PACKAGE} (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
  "libVorlan reports how an application is used to an analytics service.
This package holds what building against it needs: the header, the
CMake package (find_package(Vorlan)), the pkg-config file, the reference
pages of every function, and vorlan-stamp, which changes the identity
stamped into a built library.")

include(CPack)
