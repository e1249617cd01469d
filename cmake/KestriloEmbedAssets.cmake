# kestrilo_embed_assets(<library> INPUT <folder> FUNCTION <ns::name>)
#
# A static library whose one function `const kestrilo::formats::EmbeddedAssets& <ns::name>()`
# (the shell's EmbeddedAssets) holds the files of <folder>, Brotli-compressed, in the shared
# asset-table format. The files are
# embedded at build time by kestrilo-embed-assets (tools/embed-assets), which fails with a
# clear message when <folder> holds no index.html.
function(kestrilo_embed_assets library)
  cmake_parse_arguments(ARG "" "INPUT;FUNCTION" "" ${ARGN})
  file(GLOB_RECURSE _files CONFIGURE_DEPENDS "${ARG_INPUT}/*")
  set(_out "${CMAKE_CURRENT_BINARY_DIR}/generated/${library}.cpp")
  add_custom_command(OUTPUT "${_out}"
    COMMAND kestrilo-embed-assets --input "${ARG_INPUT}" --output "${_out}"
            --function "${ARG_FUNCTION}"
    DEPENDS kestrilo-embed-assets ${_files}
    COMMENT "Embedding ${ARG_INPUT}"
    VERBATIM)
  add_library(${library} STATIC EXCLUDE_FROM_ALL "${_out}")
  target_link_libraries(${library} PUBLIC kestrilo::formats)
  kestrilo_target_warnings(${library})
endfunction()
