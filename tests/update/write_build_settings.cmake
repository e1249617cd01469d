# Script mode: the build-settings header of a test build of the program, from the product's
# settings with the version, the update feed and the update key of the test.
#
#   cmake -DSETTINGS=build-settings.json -DOUT=<dir>/kestrilo/build_settings/build_settings.hpp
#         -DSIGNER=<kestrilo-signer> -DPUBLIC_KEY=<test key .pub> -DVERSION=1.5.0
#         -DFEED_URL=https://svc.test/v1/latest.json -P write_build_settings.cmake
include("${CMAKE_CURRENT_LIST_DIR}/../../cmake/KestriloBuildSettingsHeader.cmake")

foreach(_required SETTINGS OUT SIGNER PUBLIC_KEY VERSION FEED_URL)
  if(NOT DEFINED ${_required})
    message(FATAL_ERROR "write_build_settings.cmake needs -D${_required}=...")
  endif()
endforeach()

execute_process(COMMAND "${SIGNER}" public-key-setting --public-key "${PUBLIC_KEY}"
  OUTPUT_VARIABLE _key OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0 OR _key STREQUAL "")
  message(FATAL_ERROR "cannot read the test update key ${PUBLIC_KEY}")
endif()

file(READ "${SETTINGS}" _json)
string(JSON _json SET "${_json}" version "\"${VERSION}\"")
string(JSON _json SET "${_json}" updateFeedUrl "\"${FEED_URL}\"")
string(JSON _json SET "${_json}" updatePublicKey "\"${_key}\"")
kestrilo_write_build_settings_header("${_json}" "${OUT}")
