# Run by cpack between staging the components and making the packages
# (CPACK_PRE_BUILD_SCRIPTS): the Java binding's Javadoc in the development
# package uses Debian's jQuery and jQuery UI (libjs-jquery, libjs-jquery-ui,
# which the package depends on) instead of the copies javadoc writes beside
# the pages; Debian keeps one copy of a JavaScript library, updated with its
# package. The links are relative, within /usr.
set(dir "${CPACK_VORLAN_JAVADOC_DIR}/script-dir")
set(staged "${CPACK_TEMPORARY_DIRECTORY}/development${dir}")
if(NOT IS_DIRECTORY "${staged}")
  return()  # a build without the Java binding
endif()
file(GLOB jquery RELATIVE "${staged}" "${staged}/jquery-[0-9]*.min.js")
set(links
  "${jquery}" /usr/share/javascript/jquery/jquery.min.js
  jquery-ui.min.js /usr/share/javascript/jquery-ui/jquery-ui.min.js
  jquery-ui.min.css /usr/share/javascript/jquery-ui/themes/base/jquery-ui.min.css)
while(links)
  list(POP_FRONT links name target)
  if(NOT name OR NOT EXISTS "${staged}/${name}")
    message(FATAL_ERROR "javadoc wrote no ${name} in ${staged}: the links to "
                        "Debian's jQuery need to follow its pages")
  endif()
  file(RELATIVE_PATH relative "${dir}" "${target}")
  file(REMOVE "${staged}/${name}")
  file(CREATE_LINK "${relative}" "${staged}/${name}" SYMBOLIC)
endwhile()
