# pxwall_add_program(<name> <source>): a program built against the library,
# as the tests, benchmarks and fuzz targets are. It links `panel` and, in
# builds that have them, `framestream` and `pxwall-core`, and sees the
# library's internal headers and the shared test helpers in tests/.
function(pxwall_add_program name source)
  add_executable(${name} ${source})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/lib ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE panel)
  foreach(optional framestream pxwall-core)
    if(TARGET ${optional})
      target_link_libraries(${name} PRIVATE ${optional})
    endif()
  endforeach()
endfunction()
