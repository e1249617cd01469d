# Script mode: the build-settings header of a test build packaged with another installer kind.
#
#   cmake -DSETTINGS=build-settings.json -DOUT=<dir>/kestrilo/build_settings/build_settings.hpp
#         -DINSTALLER_KIND=msi -P write_installer_kind_settings.cmake
include("${CMAKE_CURRENT_LIST_DIR}/../../../../../cmake/KestriloBuildSettingsHeader.cmake")

foreach(_required SETTINGS OUT INSTALLER_KIND)
  if(NOT DEFINED ${_required})
    message(FATAL_ERROR "write_installer_kind_settings.cmake needs -D${_required}=...")
  endif()
endforeach()

file(READ "${SETTINGS}" _json)
string(JSON _json SET "${_json}" installerKind "\"${INSTALLER_KIND}\"")
kestrilo_write_build_settings_header("${_json}" "${OUT}")
