# Reads build-settings.json, the one source of every build setting, and turns it into
#   - CMake variables KESTRILO_SETTING_<snake_case_key>
#   - a generated header <kestrilo/build_settings/build_settings.hpp> with one constant per key.
include(KestriloBuildSettingsHeader)

set(KESTRILO_SETTINGS_FILE "${CMAKE_SOURCE_DIR}/build-settings.json")
set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${KESTRILO_SETTINGS_FILE}")
file(READ "${KESTRILO_SETTINGS_FILE}" _kestrilo_settings_json)

string(JSON _count LENGTH "${_kestrilo_settings_json}")
math(EXPR _last "${_count} - 1")
foreach(_i RANGE ${_last})
  string(JSON _key MEMBER "${_kestrilo_settings_json}" ${_i})
  string(JSON _value GET "${_kestrilo_settings_json}" "${_key}")
  kestrilo_setting_name("${_key}" _snake)
  set(KESTRILO_SETTING_${_snake} "${_value}")
endforeach()

# The kind of Windows installer the program is packaged with; the updater asks the feed for that
# kind's package first.
if(NOT KESTRILO_SETTING_installer_kind MATCHES "^(nsis|msi)$")
  message(FATAL_ERROR "build-settings.json: installerKind must be \"nsis\" or \"msi\", not "
                      "\"${KESTRILO_SETTING_installer_kind}\"")
endif()

set(KESTRILO_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")
kestrilo_write_build_settings_header("${_kestrilo_settings_json}"
  "${KESTRILO_GENERATED_DIR}/kestrilo/build_settings/build_settings.hpp")

add_library(kestrilo_build_settings INTERFACE)
target_include_directories(kestrilo_build_settings INTERFACE "${KESTRILO_GENERATED_DIR}")
add_library(kestrilo::build_settings ALIAS kestrilo_build_settings)
