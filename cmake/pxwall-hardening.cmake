# Hardened code for every target, as Debian builds its packages
# (dpkg-buildflags with hardening=+all): a guard on stack arrays, libc's
# checked string and memory functions, format strings that cannot be
# attacker-given, a read-only relocation table bound at start-up, position
# independent executables and, on x86, control-flow protection. pxwall is a
# network daemon started as root, so the normal build gets them too, not only
# the package.
option(PXWALL_HARDEN "Build with the hardening flags of Debian's packages" ON)
if(NOT PXWALL_HARDEN)
  return()
endif()

include(CheckCCompilerFlag)
include(CheckPIESupported)

set(CMAKE_POSITION_INDEPENDENT_CODE ON)
check_pie_supported(LANGUAGES C CXX)

add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
# Stack clash protection (amd64, arm64) and control-flow protection (x86
# only: the armhf cross compiler has no -fcf-protection) where the compiler
# has them.
foreach(flag -fstack-clash-protection -fcf-protection)
  string(MAKE_C_IDENTIFIER "PXWALL_HAS${flag}" has_flag)
  check_c_compiler_flag(${flag} ${has_flag})
  if(${has_flag})
    add_compile_options(${flag})
  endif()
endforeach()

# The fortified functions need the optimiser (without it glibc warns, an
# error under PXWALL_WERROR), and the sanitizers check those calls themselves.
if(NOT PXWALL_SANITIZE)
  add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
endif()

add_link_options(-Wl,-z,relro -Wl,-z,now)
