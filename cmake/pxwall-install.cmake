# Installing: the shared libraries, the public headers with a pkg-config
# file and a CMake package for programs built outside this tree, pxwall with
# its systemd unit, the tools, and a manual page for every program;
# `cpack -G DEB` packs them for Debian. The static libraries are the tests'
# and are not installed.
set(PXWALL_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/pxwall)
set(PXWALL_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/pxwall)
set(PXWALL_INSTALL_FONTDIR ${CMAKE_INSTALL_DATADIR}/pxwall/fonts)
set(PXWALL_LICENSE MIT)

# Each shared library in a runtime package of its own, named by its SONAME
# as Debian names them (libpxwall-panel0); the link a build finds it by
# (libpxwall-panel.so) goes with the headers.
foreach(library panel framestream)
  target_include_directories(${library}-shared INTERFACE
    $<INSTALL_INTERFACE:${PXWALL_INSTALL_INCLUDEDIR}>)
  install(TARGETS ${library}-shared EXPORT pxwall-targets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib${library} NAMELINK_COMPONENT dev)
endforeach()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/ DESTINATION ${PXWALL_INSTALL_INCLUDEDIR}
  COMPONENT dev FILES_MATCHING PATTERN "*.h")
# font-dir.h names the folder the fonts are installed in, known only now
# (cmake --install --prefix, cpack).
set(PXWALL_FONT_DIR_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/install/font-dir.h.in)
install(CODE "
  set(PXWALL_FONT_DIR_VALUE \"\${CMAKE_INSTALL_PREFIX}/${PXWALL_INSTALL_FONTDIR}\")
  set(header \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${PXWALL_INSTALL_INCLUDEDIR}/font-dir.h\")
  message(STATUS \"Installing: \${header}\")
  configure_file(\"${PXWALL_FONT_DIR_TEMPLATE}\" \"\${header}\" @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)" COMPONENT dev)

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
foreach(module pxwall-panel pxwall-framestream)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/install/${module}.pc.in
    ${PROJECT_BINARY_DIR}/${module}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${module}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    COMPONENT dev)
endforeach()

# Programs and what belongs to them go into Debian packages by the CMake
# install components: `server` (pxwall, its unit, layouts and settings),
# `tools` (the frame stream tools), `libpanel` and `libframestream` (the
# shared libraries) and `dev` (what building on the library needs).
# `cmake --install` without a component installs all.
set(PXWALL_INSTALL_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc)
set(PXWALL_DEB_DIR ${CMAKE_CURRENT_LIST_DIR}/debian)

# pxwall_install_program(<program> <component>): installs the program, where
# this build makes it, with its manual page man/<program>.1 (which every
# installed program has), compressed as Debian wants it.
set(PXWALL_PROGRAM_COMPONENTS "")
function(pxwall_install_program program component)
  if(NOT TARGET ${program})
    return()
  endif()
  install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${component})
  set(page ${PROJECT_SOURCE_DIR}/man/${program}.1)
  if(NOT EXISTS ${page})
    message(FATAL_ERROR "${program} is installed without a manual page: write man/${program}.1")
  endif()
  set(compressed ${PROJECT_BINARY_DIR}/man/${program}.1.gz)
  add_custom_command(OUTPUT ${compressed}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND gzip -9nc ${page} > ${compressed}
    DEPENDS ${page} VERBATIM)
  add_custom_target(${program}-manpage ALL DEPENDS ${compressed})
  install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
  set(components ${PXWALL_PROGRAM_COMPONENTS} ${component})
  list(REMOVE_DUPLICATES components)
  set(PXWALL_PROGRAM_COMPONENTS ${components} PARENT_SCOPE)
endfunction()

pxwall_install_program(pxwall server)
pxwall_install_program(pxwall-ctl server)
pxwall_install_program(pxplay tools)
pxwall_install_program(pxrecord tools)
pxwall_install_program(pxdraw tools)
pxwall_install_program(pxpanel tools)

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
# it names may be given only then (cmake --install --prefix, cpack). The
# README, the whole documentation, goes with pxwall.
if(TARGET pxwall)
  pxwall_install_package_docs(server pxwall)
  set(PXWALL_README ${PROJECT_BINARY_DIR}/debian/README.md.gz)
  add_custom_command(OUTPUT ${PXWALL_README}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/debian
    COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/README.md > ${PXWALL_README}
    DEPENDS ${PROJECT_SOURCE_DIR}/README.md VERBATIM)
  add_custom_target(readme ALL DEPENDS ${PXWALL_README})
  install(FILES ${PXWALL_README} DESTINATION ${PXWALL_INSTALL_DOCDIR}/pxwall COMPONENT server)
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
if("tools" IN_LIST PXWALL_PROGRAM_COMPONENTS)
  pxwall_install_package_docs(tools pxwall-tools)
endif()

# The shared libraries' packages, and building on the library: the examples
# with the font they draw with.
set(PXWALL_LIBRARY_PACKAGES "")
foreach(library panel framestream)
  set(package libpxwall-${library}${PXWALL_SOVERSION})
  pxwall_install_package_docs(lib${library} ${package})
  list(APPEND PXWALL_LIBRARY_PACKAGES ${package})
endforeach()
pxwall_install_package_docs(dev libpxwall-dev)
install(FILES ${PROJECT_SOURCE_DIR}/examples/c-example.c ${PROJECT_SOURCE_DIR}/examples/text-example.cc
  ${PROJECT_SOURCE_DIR}/examples/CMakeLists.txt
  DESTINATION ${PXWALL_INSTALL_DOCDIR}/libpxwall-dev/examples COMPONENT dev)
# The font goes in a package of its own, for every architecture, since the
# tools (pxdraw's text) and programs built on the library both draw with it.
if(TARGET example-font)
  install(FILES ${PROJECT_BINARY_DIR}/examples/6x13.bdf DESTINATION ${PXWALL_INSTALL_FONTDIR}
    COMPONENT fonts)
  pxwall_install_package_docs(fonts pxwall-fonts)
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
# Stripped programs and libraries; their debug symbols go into
# <package>-dbgsym .ddeb files.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# A shlibs file in each library package, so that a program packaged against
# it depends on its package, from this version on: the ABI changes only with
# the SONAME.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME pxwall)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA ${PXWALL_DEB_DIR}/conffiles
  ${PXWALL_DEB_DIR}/postinst ${PXWALL_DEB_DIR}/prerm ${PXWALL_DEB_DIR}/postrm)
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME pxwall-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libpxwall-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_SUGGESTS "g++, pkg-config | cmake")
set(CPACK_DEBIAN_FONTS_PACKAGE_NAME pxwall-fonts)
set(CPACK_DEBIAN_FONTS_PACKAGE_SECTION fonts)
set(CPACK_DEBIAN_FONTS_PACKAGE_ARCHITECTURE all)
foreach(library panel framestream)
  string(TOUPPER LIB${library} component)
  set(CPACK_DEBIAN_${component}_PACKAGE_NAME libpxwall-${library}${PXWALL_SOVERSION})
  set(CPACK_DEBIAN_${component}_PACKAGE_SECTION libs)
  # ldconfig runs by trigger, once for all packages of an installation.
  set(CPACK_DEBIAN_${component}_PACKAGE_CONTROL_EXTRA ${PXWALL_DEB_DIR}/triggers)
endforeach()

# Our own packages, by the exact version they come with. dpkg-shlibdeps
# finds the libraries in this build (it names the system's packages only).
set(panel_package "libpxwall-panel${PXWALL_SOVERSION} (= ${PROJECT_VERSION})")
set(framestream_package "libpxwall-framestream${PXWALL_SOVERSION} (= ${PROJECT_VERSION})")
set(fonts_package "pxwall-fonts (= ${PROJECT_VERSION})")
# pxwall writes its timelapse as a frame stream, and draws its overlay with
# the shipped font.
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "${panel_package}, ${framestream_package}, ${fonts_package}")
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${panel_package}, ${framestream_package}, ${fonts_package}")
set(CPACK_DEBIAN_LIBFRAMESTREAM_PACKAGE_DEPENDS "${panel_package}")
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
  "${panel_package}, ${framestream_package}, ${fonts_package}, libc6-dev")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/lib)

if(PXWALL_PLATFORM STREQUAL "emulated")
  set(wall "an emulated Raspberry Pi and panel wall (a build for PCs)")
else()
  set(wall "a wall of HUB75 LED panels on a Raspberry Pi's GPIO header")
endif()
set(CPACK_DEBIAN_SERVER_DESCRIPTION "network pixel wall on HUB75 LED panels
pxwall drives ${wall}.
Anyone on the network sets pixels of its 192 x 128 picture on TCP port 1337
with text lines such as PX 10 20 ff0000. It keeps the picture across
restarts, records a timelapse, and shows how to join; pxwall-ctl bans
players and clears the picture. It comes with a systemd unit,
pxwall.service, which is not enabled on installation, and the README.")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "panel test, frame stream tools and a pixel client for HUB75 LED walls
pxpanel tests a new wall step by step and prints the flags pxwall needs for
it; pxrecord records finished frames of an animation or of PNG images into a
frame stream file; pxplay replays one on the panels. They drive
${wall}.
pxdraw draws a PNG picture, a GIF animation or a line of text on any
server of pxwall's pixel protocol.")
set(library_description "The panel library of pxwall: bit-plane frames, a real-time refresh thread,
pixel mappers, --led- flags, BDF fonts, drawing, a C binding and frame
streams. It drives ${wall}.")
set(CPACK_DEBIAN_LIBPANEL_DESCRIPTION "panel library for HUB75 LED panel walls
${library_description}
This package holds the shared library of all but the frame streams.")
set(CPACK_DEBIAN_LIBFRAMESTREAM_DESCRIPTION "frame streams of the panel library for HUB75 LED panel walls
${library_description}
This package holds the shared library of the frame streams, which record
finished frames and replay them.")
set(CPACK_DEBIAN_DEV_DESCRIPTION "panel library for HUB75 LED panel walls (development files)
${library_description}
This package holds its headers, pkg-config files, CMake package, and
examples.")
set(CPACK_DEBIAN_FONTS_DESCRIPTION "font of pxwall's tools and panel library
The 6x13 BDF font (public domain, from the X11 misc-fixed fonts) that pxdraw
draws text with and the panel library's examples draw with, in
/usr/share/pxwall/fonts.")
# What CMake packs otherwise than Debian wants it is mended after packing.
set(CPACK_PXWALL_LIBRARY_PACKAGES ${PXWALL_LIBRARY_PACKAGES})
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/pxwall-deb-mend.cmake)

if(CMAKE_CROSSCOMPILING)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
  elseif(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
  endif()
  # libevent is linked statically there; what is left is the C and C++
  # runtimes of Debian 12's cross compilers (pxwall's timelapse and overlay,
  # the libraries and the tools are C++), and libpng for pxwall's picture
  # over HTTP and its state, and for pxrecord.
  set(runtime "libc6 (>= 2.36), libstdc++6 (>= 12), libgcc-s1 (>= 3.5)")
  foreach(component SERVER TOOLS LIBPANEL LIBFRAMESTREAM)
    if(CPACK_DEBIAN_${component}_PACKAGE_DEPENDS)
      string(APPEND CPACK_DEBIAN_${component}_PACKAGE_DEPENDS ", ")
    endif()
    string(APPEND CPACK_DEBIAN_${component}_PACKAGE_DEPENDS "${runtime}")
  endforeach()
  string(APPEND CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS ", libpng16-16 (>= 1.6.2)")
  if(TARGET pxrecord)
    string(APPEND CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS ", libpng16-16 (>= 1.6.2)")
  endif()
  if(TARGET pxdraw)
    string(APPEND CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS ", libgif7 (>= 5.1)")
  endif()
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
set(CPACK_COMPONENTS_ALL dev libpanel libframestream ${PXWALL_PROGRAM_COMPONENTS})
if(TARGET example-font)
  list(APPEND CPACK_COMPONENTS_ALL fonts)
endif()
include(CPack)
