# pxwall_add_program(<name> SOURCES <file>... [LIBS <target>...]): a test,
# benchmark or fuzz program built against the library. It links `panel`, the
# static panel library (the shared one, pxwall::panel, hides the internals
# these programs reach), and the targets LIBS names, which also bring their
# include folders:
#   panel-internal           the library's internal headers (lib/)
#   panel-emulator           the emulated machine (emulator.h, which also needs panel-internal)
#   panel-emulator-pictures  the emulated wall's snapshots and live view
#   pxwall-core              the server's connection layer, protocol and display
#   framestream              frame streams (static, as `panel`)
#   pxwall-test-helpers      the shared test helpers (tests/*.h)
#   pxwall-common            headers shared across folders (common/)
# A program that needs a library this build does not make (the emulator in a
# build for the Pi, the server with PXWALL_SERVER=OFF) is left out, saying so.
function(pxwall_add_program name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;LIBS")
  foreach(library ${arg_LIBS})
    if(NOT TARGET ${library})
      message(STATUS "${name} is not built: it needs ${library}, which this build does not make")
      return()
    endif()
  endforeach()
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE panel ${arg_LIBS})
endfunction()

# The helpers in tests/ that benchmarks and fuzzers share with the tests.
add_library(pxwall-test-helpers INTERFACE)
target_include_directories(pxwall-test-helpers INTERFACE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(pxwall-test-helpers INTERFACE panel-internal)
