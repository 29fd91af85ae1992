# Run by cpack after it made the Debian packages (CPACK_POST_BUILD_SCRIPTS):
# the runtime package (CPACK_VORLAN_RUNTIME_PACKAGE) gets dpkg's ldconfig
# trigger instead of the postinst and postrm that CPack writes for a shared
# library, which call ldconfig themselves. Debian policy 8.1.1 asks for the
# trigger; the package needs no maintainer script of its own.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name ${deb} NAME)
  if(NOT name MATCHES "^${CPACK_VORLAN_RUNTIME_PACKAGE}_")
    continue()
  endif()
  set(tree ${deb}.tree)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND dpkg-deb --raw-extract ${deb} ${tree}
                  COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE ${tree}/DEBIAN/postinst ${tree}/DEBIAN/postrm)
  file(WRITE ${tree}/DEBIAN/triggers "activate-noawait ldconfig\n")
  execute_process(COMMAND dpkg-deb --root-owner-group --build ${tree} ${deb}
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${tree})
endforeach()
