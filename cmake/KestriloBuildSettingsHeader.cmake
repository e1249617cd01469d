# Turns a build-settings document into C++ constants; used at configure time for the program
# and, in script mode, for test builds whose settings differ.

# The constant's name for a setting: "updateFeedUrl" -> "update_feed_url".
function(kestrilo_setting_name key out)
  string(REGEX REPLACE "([A-Z])" "_\\1" _snake "${key}")
  string(TOLOWER "${_snake}" _snake)
  set(${out} "${_snake}" PARENT_SCOPE)
endfunction()

# Writes <out_file> (the header <kestrilo/build_settings/build_settings.hpp>) with one constant
# per key of the JSON object `json`; the file is left untouched when its text would not change.
function(kestrilo_write_build_settings_header json out_file)
  string(JSON _count LENGTH "${json}")
  math(EXPR _last "${_count} - 1")
  set(_constants "")
  foreach(_i RANGE ${_last})
    string(JSON _key MEMBER "${json}" ${_i})
    string(JSON _value GET "${json}" "${_key}")
    kestrilo_setting_name("${_key}" _name)
    string(APPEND _constants
      "inline constexpr std::string_view ${_name} = R\"kestrilo(${_value})kestrilo\";\n")
  endforeach()
  file(CONFIGURE OUTPUT "${out_file}" @ONLY CONTENT
"// Generated from build-settings.json; do not edit.
#pragma once
#include <string_view>

namespace kestrilo::build_settings {
${_constants}}  // namespace kestrilo::build_settings
")
endfunction()
