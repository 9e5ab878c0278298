# Installing: the public headers, the static libraries with a pkg-config
# file and a CMake package for programs built outside this tree, pxwall with
# its systemd unit, and the tools; `cpack -G DEB` packs them for Debian.
# The libraries are named libpxwall-*.a, since Debian's ncurses already has a
# libpanel.
set(PXWALL_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/pxwall)
set(PXWALL_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/pxwall)
set(PXWALL_INSTALL_FONTDIR ${CMAKE_INSTALL_DATADIR}/pxwall/fonts)

# On the emulated platform the emulator is the library's backend.
set(PXWALL_INSTALLED_LIBRARIES "")
foreach(library panel:pxwall-panel framestream:pxwall-framestream panel-emulator:pxwall-emulator
    panel-emulator-pictures:pxwall-emulator-pictures)
  string(REPLACE ":" ";" target_and_file ${library})
  list(GET target_and_file 0 target)
  list(GET target_and_file 1 file)
  if(TARGET ${target})
    set_target_properties(${target} PROPERTIES OUTPUT_NAME ${file})
    list(APPEND PXWALL_INSTALLED_LIBRARIES ${target})
  endif()
endforeach()
foreach(library ${PXWALL_INSTALLED_LIBRARIES})
  target_include_directories(${library} INTERFACE $<INSTALL_INTERFACE:${PXWALL_INSTALL_INCLUDEDIR}>)
endforeach()
# Programs built on the installed library show the emulated wall, as the
# examples here do.
if(TARGET panel-emulator-pictures)
  target_link_libraries(panel INTERFACE $<INSTALL_INTERFACE:pxwall::panel-emulator-pictures>)
endif()
install(TARGETS ${PXWALL_INSTALLED_LIBRARIES} EXPORT pxwall-targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/ DESTINATION ${PXWALL_INSTALL_INCLUDEDIR}
  COMPONENT dev FILES_MATCHING PATTERN "*.h")

# CMake: find_package(pxwall) gives pxwall::panel and pxwall::framestream.
install(EXPORT pxwall-targets NAMESPACE pxwall:: DESTINATION ${PXWALL_INSTALL_CMAKEDIR}
  COMPONENT dev)
include(CMakePackageConfigHelpers)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/install/pxwall-config.cmake.in
  ${PROJECT_BINARY_DIR}/pxwall-config.cmake INSTALL_DESTINATION ${PXWALL_INSTALL_CMAKEDIR}
  PATH_VARS PXWALL_INSTALL_FONTDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/pxwall-config-version.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/pxwall-config.cmake
  ${PROJECT_BINARY_DIR}/pxwall-config-version.cmake DESTINATION ${PXWALL_INSTALL_CMAKEDIR}
  COMPONENT dev)

# pkg-config: pxwall-panel, and pxwall-framestream on top of it. The files
# find the prefix from where they lie, so that a staged install works too.
file(RELATIVE_PATH PXWALL_PC_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" PXWALL_PC_PREFIX "${PXWALL_PC_PREFIX}")
file(RELATIVE_PATH PXWALL_PC_LIBDIR ${CMAKE_INSTALL_PREFIX} ${CMAKE_INSTALL_FULL_LIBDIR})
file(RELATIVE_PATH PXWALL_PC_INCLUDEDIR ${CMAKE_INSTALL_PREFIX}
  ${CMAKE_INSTALL_FULL_INCLUDEDIR}/pxwall)
file(RELATIVE_PATH PXWALL_PC_FONTDIR ${CMAKE_INSTALL_PREFIX}
  ${CMAKE_INSTALL_PREFIX}/${PXWALL_INSTALL_FONTDIR})
if(TARGET panel-emulator)
  set(PXWALL_PC_REQUIRES "libpng libevent_core libevent_pthreads")
  set(PXWALL_PC_BACKEND
    "-lpxwall-emulator-pictures -Wl,--undefined=pxwall_emulator_start_pictures -lpxwall-emulator")
endif()
foreach(module pxwall-panel pxwall-framestream)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/install/${module}.pc.in
    ${PROJECT_BINARY_DIR}/${module}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${module}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    COMPONENT dev)
endforeach()

# Programs and what belongs to them go into three Debian packages, as the
# CMake install components: `server` (pxwall, its unit, layouts and
# settings), `dev` (what building on the library needs) and `tools` (the
# frame stream tools). `cmake --install` without a component installs all.
set(PXWALL_INSTALL_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc)
set(PXWALL_DEB_DIR ${CMAKE_CURRENT_LIST_DIR}/debian)

# pxwall_install_program(<target> <component> <summary>): installs the
# program with a manual page made from its --help (help2man), run under the
# cross build's emulator where there is one.
find_program(PXWALL_HELP2MAN help2man)
if(NOT PXWALL_HELP2MAN)
  message(STATUS "help2man not found: no manual pages (Debian: help2man)")
elseif(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  message(STATUS "No emulator for the target: no manual pages")
endif()
function(pxwall_install_program target component summary)
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${component})
  if(NOT PXWALL_HELP2MAN OR (CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR))
    return()
  endif()
  set(page ${PROJECT_BINARY_DIR}/man/${target}.1)
  string(REPLACE ";" " " run "${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:${target}>")
  add_custom_command(OUTPUT ${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND ${PXWALL_HELP2MAN} --no-info --section=1 --source=pxwall --name=${summary}
      --version-string=${target}\ ${PROJECT_VERSION} --output=${page} ${run}
    COMMAND gzip -9nf ${page}
    DEPENDS ${target}
    COMMENT "Manual page of ${target}" VERBATIM)
  add_custom_target(${target}-manpage ALL DEPENDS ${page}.gz)
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
endfunction()

# The copyright file and the changelog Debian wants in every package.
set(PXWALL_DEB_CHANGELOG ${PROJECT_BINARY_DIR}/debian/changelog.gz)
add_custom_command(OUTPUT ${PXWALL_DEB_CHANGELOG}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/debian
  COMMAND gzip -9nc ${PXWALL_DEB_DIR}/changelog > ${PXWALL_DEB_CHANGELOG}
  DEPENDS ${PXWALL_DEB_DIR}/changelog VERBATIM)
add_custom_target(debian-changelog ALL DEPENDS ${PXWALL_DEB_CHANGELOG})
function(pxwall_install_package_docs component package)
  install(FILES ${PXWALL_DEB_DIR}/copyright ${PXWALL_DEB_CHANGELOG}
    DESTINATION ${PXWALL_INSTALL_DOCDIR}/${package} COMPONENT ${component})
endfunction()

# pxwall and its service: started as root for the GPIO registers, it goes on
# as user daemon by itself once the wall is set up. The unit reads its flags
# from /etc/default/pxwall. It is written when installing, since the prefix
# it names may be given only then (cmake --install --prefix, cpack).
if(TARGET pxwall)
  pxwall_install_program(pxwall server "network pixel wall on HUB75 LED panels")
  pxwall_install_package_docs(server pxwall)
  set(PXWALL_UNIT_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/install/pxwall.service.in)
  install(CODE "
    set(PXWALL_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    set(unit \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system/pxwall.service\")
    message(STATUS \"Installing: \${unit}\")
    configure_file(\"${PXWALL_UNIT_TEMPLATE}\" \"\${unit}\" @ONLY
      FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)" COMPONENT server)
  install(FILES ${PXWALL_DEB_DIR}/pxwall.default DESTINATION /etc/default RENAME pxwall
    COMPONENT server)
  if(TARGET panel-emulator)
    install(FILES ${PROJECT_SOURCE_DIR}/emulator/layouts/pxwall.txt
      DESTINATION ${CMAKE_INSTALL_DATADIR}/pxwall/layouts COMPONENT server)
  endif()
endif()

# The frame stream tools.
set(PXWALL_TOOLS "")
foreach(tool pxplay:play pxrecord:record)
  string(REPLACE ":" ";" tool_and_what ${tool})
  list(GET tool_and_what 0 tool)
  list(GET tool_and_what 1 what)
  if(TARGET ${tool})
    pxwall_install_program(${tool} tools "${what} frame streams of a HUB75 LED panel wall")
    list(APPEND PXWALL_TOOLS ${tool})
  endif()
endforeach()
# The client, with its manual page as written in man/.
if(TARGET pxdraw)
  install(TARGETS pxdraw RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  set(page ${PROJECT_BINARY_DIR}/man/pxdraw.1.gz)
  add_custom_command(OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/man/pxdraw.1 > ${page}
    DEPENDS ${PROJECT_SOURCE_DIR}/man/pxdraw.1 VERBATIM)
  add_custom_target(pxdraw-manpage ALL DEPENDS ${page})
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
  list(APPEND PXWALL_TOOLS pxdraw)
endif()
if(PXWALL_TOOLS)
  pxwall_install_package_docs(tools pxwall-tools)
endif()

# Building on the library: the examples with the font they draw with.
pxwall_install_package_docs(dev libpxwall-dev)
install(FILES ${PROJECT_SOURCE_DIR}/examples/c-example.c ${PROJECT_SOURCE_DIR}/examples/text-example.cc
  ${PROJECT_SOURCE_DIR}/examples/CMakeLists.txt
  DESTINATION ${PXWALL_INSTALL_DOCDIR}/libpxwall-dev/examples COMPONENT dev)
if(TARGET example-font)
  install(FILES ${PROJECT_BINARY_DIR}/examples/6x13.bdf DESTINATION ${PXWALL_INSTALL_FONTDIR}
    COMPONENT dev)
endif()

# Debian packages: `cpack -G DEB` in the build folder. A cross build names
# its target's architecture and dependencies itself; dpkg-shlibdeps knows
# only the build machine's libraries.
set(PXWALL_DEB_MAINTAINER "pxwall developers <pxwall@example.org>" CACHE STRING
  "Maintainer of the Debian packages, as 'Name <address>'")
set(CPACK_PACKAGE_NAME pxwall)
set(CPACK_PACKAGE_VENDOR pxwall)
set(CPACK_PACKAGE_CONTACT "${PXWALL_DEB_MAINTAINER}")
set(CPACK_PACKAGE_INSTALL_DIRECTORY pxwall)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SOURCE pxwall)
# Stripped programs; their debug symbols go into <package>-dbgsym .ddeb files.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME pxwall)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA ${PXWALL_DEB_DIR}/conffiles
  ${PXWALL_DEB_DIR}/postinst ${PXWALL_DEB_DIR}/prerm ${PXWALL_DEB_DIR}/postrm)
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME pxwall-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libpxwall-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_SUGGESTS "g++, pkg-config | cmake")
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libc6-dev")
if(PXWALL_PLATFORM STREQUAL "emulated")
  set(wall "an emulated Raspberry Pi and panel wall (a build for PCs)")
  # Programs built on the library link the emulator's libpng and libevent.
  string(APPEND CPACK_DEBIAN_DEV_PACKAGE_DEPENDS ", libpng-dev, libevent-dev")
else()
  set(wall "a wall of HUB75 LED panels on a Raspberry Pi's GPIO header")
endif()
set(CPACK_DEBIAN_SERVER_DESCRIPTION "network pixel wall on HUB75 LED panels
pxwall drives ${wall}.
Anyone on the network sets pixels of its 192 x 128 picture on TCP port 1337
with text lines such as PX 10 20 ff0000. It comes with a systemd unit,
pxwall.service, which is not enabled on installation.")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "frame stream tools and a pixel client for HUB75 LED panel walls
pxrecord records finished frames of an animation or of PNG images into a
frame stream file; pxplay replays one on the panels. They drive
${wall}.
pxdraw draws a PNG picture, a GIF animation or a line of text on any
server of pxwall's pixel protocol.")
set(CPACK_DEBIAN_DEV_DESCRIPTION "panel library for HUB75 LED panel walls (development files)
The panel library of pxwall: bit-plane frames, a real-time refresh thread,
pixel mappers, --led- flags, BDF fonts, drawing, a C binding and frame
streams. It drives ${wall}.
This package holds its headers, static libraries, pkg-config files, CMake
package, and examples with a font to draw them with.")
# CMake's -dbgsym packages get mended after packing.
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/pxwall-dbgsym.cmake)

if(CMAKE_CROSSCOMPILING)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
  elseif(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
  endif()
  # libevent is linked statically there; what is left is the C and C++
  # runtime of Debian 12's cross compilers, and libpng for pxwall's picture
  # over HTTP and for pxrecord.
  set(runtime "libc6 (>= 2.36), libstdc++6 (>= 12), libgcc-s1 (>= 3.5)")
  set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "${runtime}, libpng16-16 (>= 1.6.2)")
  set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${runtime}")
  if(TARGET pxrecord)
    string(APPEND CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS ", libpng16-16 (>= 1.6.2)")
  endif()
  if(TARGET pxdraw)
    string(APPEND CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS ", libgif7 (>= 5.1)")
  endif()
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
set(CPACK_COMPONENTS_ALL dev)
if(TARGET pxwall)
  list(APPEND CPACK_COMPONENTS_ALL server)
endif()
if(PXWALL_TOOLS)
  list(APPEND CPACK_COMPONENTS_ALL tools)
endif()
include(CPack)
