# Our own targets build warning-free; third-party headers come in as system headers.
function(kestrilo_target_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror)
endfunction()

# Adds a folder when it holds a CMakeLists.txt, so that pieces can land one at a time.
macro(kestrilo_optional_subdirectory dir)
  if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt")
    add_subdirectory(${dir})
  endif()
endmacro()
