# 32-bit ARM (Raspberry Pi OS armhf) cross build with Debian's cross compilers:
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/armhf-toolchain.cmake
# Libraries that are not part of the cross toolchain (libevent, googletest)
# are looked up under PXWALL_ARMHF_SYSROOT, a folder holding usr/include and
# usr/lib/arm-linux-gnueabihf as an armhf system would; .ci/cross-armhf.sh
# fills one. Test programs run under qemu-arm-static when it is installed.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

set(PXWALL_ARMHF_SYSROOT "" CACHE PATH "Folder with the armhf libraries the build needs")
# try_compile projects read this file again; they need the sysroot too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PXWALL_ARMHF_SYSROOT)

set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf)
if(PXWALL_ARMHF_SYSROOT)
  list(APPEND CMAKE_FIND_ROOT_PATH ${PXWALL_ARMHF_SYSROOT})
  # The libraries that the sysroot's shared libraries need (zlib for libpng).
  set(armhf_libdirs ${PXWALL_ARMHF_SYSROOT}/lib/arm-linux-gnueabihf
    ${PXWALL_ARMHF_SYSROOT}/usr/lib/arm-linux-gnueabihf)
  string(REPLACE ";" ":" armhf_libpath "${armhf_libdirs}")
  set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-rpath-link,${armhf_libpath}")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} ${PXWALL_ARMHF_SYSROOT})
  set(ENV{PKG_CONFIG_LIBDIR}
      "${PXWALL_ARMHF_SYSROOT}/usr/lib/arm-linux-gnueabihf/pkgconfig:${PXWALL_ARMHF_SYSROOT}/usr/share/pkgconfig")
else()
  # Never let pkg-config hand out the build machine's libraries.
  set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig)
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(PXWALL_QEMU_ARM qemu-arm-static)
if(PXWALL_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PXWALL_QEMU_ARM} -L /usr/arm-linux-gnueabihf)
  if(PXWALL_ARMHF_SYSROOT)
    list(APPEND CMAKE_CROSSCOMPILING_EMULATOR -E LD_LIBRARY_PATH=${armhf_libpath})
  endif()
endif()
