# ARM cross builds with Debian's cross compilers, for the Raspberry Pi OS and
# Debian images of either width:
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/cross-toolchain.cmake \
#     -DPXWALL_CROSS_ARCH=armhf     # 32-bit, g++-arm-linux-gnueabihf
#   ... -DPXWALL_CROSS_ARCH=arm64     # 64-bit, g++-aarch64-linux-gnu
# Libraries that are not part of the cross toolchain (libevent, googletest)
# are looked up under PXWALL_CROSS_SYSROOT, a folder holding usr/include and
# usr/lib/<multiarch> as a system of that architecture would;
# .ci/cross-build.sh fills one. Test programs run under qemu-<cpu>-static
# when it is installed.
set(PXWALL_CROSS_ARCH "" CACHE STRING "Debian architecture to build for: armhf or arm64")
set(PXWALL_CROSS_SYSROOT "" CACHE PATH "Folder with the target's libraries the build needs")
# try_compile projects read this file again; they need both too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PXWALL_CROSS_ARCH PXWALL_CROSS_SYSROOT)

# Each Debian architecture's GNU triple (the compilers' prefix and the
# multiarch folder) and its processor as CMake names it.
set(pxwall_cross_armhf arm-linux-gnueabihf arm)
set(pxwall_cross_arm64 aarch64-linux-gnu aarch64)
if(NOT DEFINED pxwall_cross_${PXWALL_CROSS_ARCH})
  message(FATAL_ERROR "cross-toolchain.cmake: PXWALL_CROSS_ARCH is \"${PXWALL_CROSS_ARCH}\"; "
                      "give -DPXWALL_CROSS_ARCH=armhf or -DPXWALL_CROSS_ARCH=arm64")
endif()
list(GET pxwall_cross_${PXWALL_CROSS_ARCH} 0 triple)
list(GET pxwall_cross_${PXWALL_CROSS_ARCH} 1 processor)
# For the scripts that take the build's programs further (scripts/pi-vm-test.sh).
set(PXWALL_CROSS_TRIPLE ${triple} CACHE INTERNAL "GNU triple of PXWALL_CROSS_ARCH")

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${processor})
set(CMAKE_LIBRARY_ARCHITECTURE ${triple})

set(CMAKE_C_COMPILER ${triple}-gcc)
set(CMAKE_CXX_COMPILER ${triple}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${triple})
if(PXWALL_CROSS_SYSROOT)
  list(APPEND CMAKE_FIND_ROOT_PATH ${PXWALL_CROSS_SYSROOT})
  # The libraries that the sysroot's shared libraries need (zlib for libpng).
  set(cross_libdirs ${PXWALL_CROSS_SYSROOT}/lib/${triple} ${PXWALL_CROSS_SYSROOT}/usr/lib/${triple})
  string(REPLACE ";" ":" cross_libpath "${cross_libdirs}")
  set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-rpath-link,${cross_libpath}")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} ${PXWALL_CROSS_SYSROOT})
  set(ENV{PKG_CONFIG_LIBDIR}
      "${PXWALL_CROSS_SYSROOT}/usr/lib/${triple}/pkgconfig:${PXWALL_CROSS_SYSROOT}/usr/share/pkgconfig")
else()
  # Never let pkg-config hand out the build machine's libraries.
  set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${triple}/pkgconfig)
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(PXWALL_QEMU_USER qemu-${processor}-static)
if(PXWALL_QEMU_USER)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PXWALL_QEMU_USER} -L /usr/${triple})
  if(PXWALL_CROSS_SYSROOT)
    list(APPEND CMAKE_CROSSCOMPILING_EMULATOR -E LD_LIBRARY_PATH=${cross_libpath})
  endif()
endif()
