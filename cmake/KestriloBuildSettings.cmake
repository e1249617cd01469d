# Reads build-settings.json, the one source of every build setting, and turns it into
#   - CMake variables KESTRILO_SETTING_<snake_case_key>
#   - a generated header <kestrilo/build_settings.hpp> with one constant per key.
set(KESTRILO_SETTINGS_FILE "${CMAKE_SOURCE_DIR}/build-settings.json")
set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${KESTRILO_SETTINGS_FILE}")
file(READ "${KESTRILO_SETTINGS_FILE}" _kestrilo_settings_json)

string(JSON _count LENGTH "${_kestrilo_settings_json}")
math(EXPR _last "${_count} - 1")
set(_constants "")
foreach(_i RANGE ${_last})
  string(JSON _key MEMBER "${_kestrilo_settings_json}" ${_i})
  string(JSON _value GET "${_kestrilo_settings_json}" "${_key}")
  string(REGEX REPLACE "([A-Z])" "_\\1" _snake "${_key}")
  string(TOLOWER "${_snake}" _snake)
  set(KESTRILO_SETTING_${_snake} "${_value}")
  string(APPEND _constants "inline constexpr std::string_view ${_snake} = R\"kestrilo(${_value})kestrilo\";\n")
endforeach()

set(KESTRILO_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")
file(CONFIGURE OUTPUT "${KESTRILO_GENERATED_DIR}/kestrilo/build_settings.hpp" CONTENT
"// Generated from build-settings.json; do not edit.
#pragma once
#include <string_view>

namespace kestrilo::build_settings {
${_constants}}  // namespace kestrilo::build_settings
")

add_library(kestrilo_build_settings INTERFACE)
target_include_directories(kestrilo_build_settings INTERFACE "${KESTRILO_GENERATED_DIR}")
add_library(kestrilo::build_settings ALIAS kestrilo_build_settings)
