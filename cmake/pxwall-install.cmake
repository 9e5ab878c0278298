# Installing: the public headers, the static libraries with a pkg-config
# file and a CMake package for programs built outside this tree, pxwall with
# its systemd unit, and the tools; `cpack -G DEB` packs it all for Debian.
# The libraries are named libpxwall-*.a, since Debian's ncurses already has a
# libpanel.
set(PXWALL_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/pxwall)
set(PXWALL_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/pxwall)

# On the emulated platform the emulator is the library's backend.
set(PXWALL_INSTALLED_LIBRARIES "")
foreach(library panel:pxwall-panel framestream:pxwall-framestream panel-emulator:pxwall-emulator)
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
install(TARGETS ${PXWALL_INSTALLED_LIBRARIES} EXPORT pxwall-targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/ DESTINATION ${PXWALL_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")

# CMake: find_package(pxwall) gives pxwall::panel and pxwall::framestream.
install(EXPORT pxwall-targets NAMESPACE pxwall:: DESTINATION ${PXWALL_INSTALL_CMAKEDIR})
include(CMakePackageConfigHelpers)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/install/pxwall-config.cmake.in
  ${PROJECT_BINARY_DIR}/pxwall-config.cmake INSTALL_DESTINATION ${PXWALL_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/pxwall-config-version.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/pxwall-config.cmake
  ${PROJECT_BINARY_DIR}/pxwall-config-version.cmake DESTINATION ${PXWALL_INSTALL_CMAKEDIR})

# pkg-config: pxwall-panel, and pxwall-framestream on top of it. The files
# find the prefix from where they lie, so that a staged install works too.
file(RELATIVE_PATH PXWALL_PC_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" PXWALL_PC_PREFIX "${PXWALL_PC_PREFIX}")
file(RELATIVE_PATH PXWALL_PC_LIBDIR ${CMAKE_INSTALL_PREFIX} ${CMAKE_INSTALL_FULL_LIBDIR})
file(RELATIVE_PATH PXWALL_PC_INCLUDEDIR ${CMAKE_INSTALL_PREFIX}
  ${CMAKE_INSTALL_FULL_INCLUDEDIR}/pxwall)
if(TARGET panel-emulator)
  set(PXWALL_PC_REQUIRES "libpng libevent_core libevent_extra libevent_pthreads")
  set(PXWALL_PC_BACKEND "-lpxwall-emulator")
endif()
foreach(module pxwall-panel pxwall-framestream)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/install/${module}.pc.in
    ${PROJECT_BINARY_DIR}/${module}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${module}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

# pxwall and its service: started as root for the GPIO registers, it goes on
# as user daemon by itself once the wall is set up.
# The unit is written when installing, since the prefix it names may be
# given only then (cmake --install --prefix, cpack).
if(TARGET pxwall)
  install(TARGETS pxwall RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  set(PXWALL_UNIT_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/install/pxwall.service.in)
  install(CODE "
    set(PXWALL_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    set(unit \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system/pxwall.service\")
    message(STATUS \"Installing: \${unit}\")
    configure_file(\"${PXWALL_UNIT_TEMPLATE}\" \"\${unit}\" @ONLY)")
endif()
foreach(tool pxplay pxrecord)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()
if(TARGET panel-emulator)
  install(FILES ${PROJECT_SOURCE_DIR}/emulator/layouts/pxwall.txt
    DESTINATION ${CMAKE_INSTALL_DATADIR}/pxwall/layouts)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/examples/c-example.c ${PROJECT_SOURCE_DIR}/examples/text-example.cc
  ${PROJECT_SOURCE_DIR}/examples/CMakeLists.txt DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# Debian packages: `cpack -G DEB` in the build folder. A cross build names
# its target's architecture and dependencies itself; dpkg-shlibdeps knows
# only the build machine's libraries.
set(CPACK_PACKAGE_NAME pxwall)
set(CPACK_PACKAGE_VENDOR pxwall)
set(CPACK_PACKAGE_CONTACT "pxwall developers <pxwall@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "network pixel wall on HUB75 LED panels, with its panel library")
set(CPACK_PACKAGE_INSTALL_DIRECTORY pxwall)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "g++, pkg-config | cmake")
if(PXWALL_PLATFORM STREQUAL "emulated")
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "pxwall serves a wall of LED panels on TCP port 1337. This build runs on an\nemulated Raspberry Pi and panel wall; it also holds the panel library's\nheaders, static libraries, pkg-config files and CMake package.")
  # Programs built on the library link libpng and libevent too.
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libpng-dev, libevent-dev")
else()
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "pxwall serves a wall of LED panels on TCP port 1337, driven from a Raspberry\nPi's GPIO header. It also holds the panel library's headers, static\nlibraries, pkg-config files and CMake package.")
endif()
if(CMAKE_CROSSCOMPILING)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
  elseif(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
  endif()
  # libevent is linked statically there; what is left is the C and C++
  # runtime of Debian 12's cross compilers.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.36), libstdc++6 (>= 12), libgcc-s1 (>= 3.5)")
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
include(CPack)
