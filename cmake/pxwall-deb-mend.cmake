# Run by CPack after it made the packages, to mend what CMake's DEB generator
# makes otherwise than Debian wants it:
# - the -dbgsym packages, whose md5sums name the files by their path in the
#   build folder and which lack the documentation folder every package needs;
# - the shared library packages, in which it calls ldconfig from a postinst
#   and a postrm of its own, where Debian has the library's package activate
#   ldconfig's trigger instead (cmake/debian/triggers), so that ldconfig runs
#   once for all the packages of an installation.
find_program(DPKG_DEB dpkg-deb REQUIRED)
foreach(package ${CPACK_PACKAGE_FILES})
  get_filename_component(name ${package} NAME)
  string(REGEX REPLACE "_.*" "" name ${name})
  if(package MATCHES "\\.deb$" AND name IN_LIST CPACK_PXWALL_LIBRARY_PACKAGES)
    set(tree ${CPACK_TOPLEVEL_DIRECTORY}/library-mend)
    file(REMOVE_RECURSE ${tree})
    execute_process(COMMAND ${DPKG_DEB} -R ${package} ${tree} COMMAND_ERROR_IS_FATAL ANY)
    foreach(script postinst postrm)
      file(READ ${tree}/DEBIAN/${script} text)
      if(NOT text MATCHES "^#!/bin/sh\n+set -e\n+if [^\n]*; then\n\tldconfig\nfi\n*$")
        message(FATAL_ERROR "${package}: its ${script} does more than call ldconfig:\n${text}")
      endif()
      file(REMOVE ${tree}/DEBIAN/${script})
    endforeach()
    execute_process(COMMAND ${DPKG_DEB} --root-owner-group -Zxz -b ${tree} ${package}
      OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
    file(REMOVE_RECURSE ${tree})
    continue()
  endif()
  if(NOT package MATCHES "-dbgsym_.*\\.ddeb$")
    continue()
  endif()
  set(tree ${CPACK_TOPLEVEL_DIRECTORY}/dbgsym-mend/${name})
  file(REMOVE_RECURSE ${tree})
  file(MAKE_DIRECTORY ${CPACK_TOPLEVEL_DIRECTORY}/dbgsym-mend)
  execute_process(COMMAND ${DPKG_DEB} -R ${package} ${tree} COMMAND_ERROR_IS_FATAL ANY)

  # As Debian's own debug packages have it: the documentation folder is a
  # link to that of the package whose symbols these are.
  string(REGEX REPLACE "-dbgsym$" "" stripped ${name})
  file(MAKE_DIRECTORY ${tree}/usr/share/doc)
  file(CREATE_LINK ${stripped} ${tree}/usr/share/doc/${name} SYMBOLIC)
  file(READ ${tree}/DEBIAN/control control)
  if(NOT control MATCHES "\nSource:")
    file(APPEND ${tree}/DEBIAN/control "Source: ${CPACK_DEBIAN_PACKAGE_SOURCE}\n")
  endif()

  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${tree} ${tree}/usr/lib/debug/*)
  list(SORT files)
  set(sums "")
  foreach(file ${files})
    file(MD5 ${tree}/${file} sum)
    string(APPEND sums "${sum}  ${file}\n")
  endforeach()
  file(WRITE ${tree}/DEBIAN/md5sums "${sums}")

  execute_process(COMMAND ${DPKG_DEB} --root-owner-group -Zxz -b ${tree} ${package}
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${tree})
endforeach()
