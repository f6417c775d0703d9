# The Windows programs as shipped. vesk_strip_debug (called where each
# program is defined) strips it of its debug information after linking,
# which stays beside it in the build directory as NAME.debug (named in the
# program's .gnu_debuglink section), so the tests run the stripped programs.
# The target "dist" puts them with the Windows README into
# dist/vesk-windows-VERSION.zip, one folder of that name.
function(vesk_strip_debug program)
  set(debug_file $<TARGET_FILE_DIR:${program}>/${program}.debug)
  add_custom_command(TARGET ${program} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${program}> ${debug_file}
    COMMAND ${CMAKE_OBJCOPY} --strip-debug --add-gnu-debuglink=${debug_file} $<TARGET_FILE:${program}>
    VERBATIM)
endfunction()

set(dist_name vesk-windows-${PROJECT_VERSION})
set(dist_zip ${CMAKE_SOURCE_DIR}/dist/${dist_name}.zip)
set(dist_readme ${CMAKE_SOURCE_DIR}/packaging/windows/README.txt)
set(stage_root ${CMAKE_BINARY_DIR}/dist)
file(MAKE_DIRECTORY ${stage_root})
add_custom_command(OUTPUT ${dist_zip}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${dist_name} ${dist_zip}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${dist_name} ${CMAKE_SOURCE_DIR}/dist
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:veskProxy> $<TARGET_FILE:orlim> ${dist_readme} ${dist_name}
  COMMAND ${CMAKE_COMMAND} -E tar cf ${dist_zip} --format=zip ${dist_name}
  WORKING_DIRECTORY ${stage_root}
  DEPENDS veskProxy orlim ${dist_readme}
  VERBATIM)
add_custom_target(dist DEPENDS ${dist_zip})
