# The Windows build, cross-compiled with mingw-w64 and checked under Wine: the operating-system
# seams and what stands on them alone (the companion host's registration and its bridge) with
# their tests, the updater's installer step, and the executable's resources. The desktop shell, the checking engine and the
# front end are built for Linux only.

# nlohmann/json is header-only: its headers come in through a folder of their own, never
# through the build machine's whole include folder.
set(_stage "${CMAKE_BINARY_DIR}/third-party")
file(MAKE_DIRECTORY "${_stage}/include")
if(NOT EXISTS "${_stage}/include/nlohmann")
  file(CREATE_LINK /usr/include/nlohmann "${_stage}/include/nlohmann" SYMBOLIC)
endif()
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${_stage}/include"
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${_stage}/include")
# find_package(nlohmann_json) in the folders below finds that target.
file(WRITE "${_stage}/cmake/nlohmann_jsonConfig.cmake" "set(nlohmann_json_FOUND TRUE)\n")
file(WRITE "${_stage}/cmake/nlohmann_jsonConfigVersion.cmake"
  "set(PACKAGE_VERSION 3.11.2)\nset(PACKAGE_VERSION_COMPATIBLE TRUE)\n")
set(nlohmann_json_DIR "${_stage}/cmake" CACHE PATH "" FORCE)

if(KESTRILO_BUILD_TESTS)
  add_subdirectory(test-support)
endif()
add_subdirectory(formats)
add_subdirectory(native/platform)
if(KESTRILO_BUILD_TESTS)
  add_subdirectory(native/src/lib/testing)
endif()
add_subdirectory(native/src/lib/host_registration)
add_subdirectory(native/src/lib/companion_bridge)
add_subdirectory(native/windows)
# The updater's Windows installation step (the rest of the updater stands on the shell).
add_subdirectory(native/shell/plugins/updater)
