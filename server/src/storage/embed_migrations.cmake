# Turns the numbered files of migrations/ into a C++ table (run at build time).
# In: MIGRATIONS_DIR, OUTPUT.
file(GLOB _files RELATIVE "${MIGRATIONS_DIR}" "${MIGRATIONS_DIR}/*.sql")
list(SORT _files)
set(_entries "")
foreach(_file IN LISTS _files)
  if(NOT _file MATCHES "^([0-9]+)_([a-z0-9_]+)\\.sql$")
    message(FATAL_ERROR "migration file name must be NNNN_name.sql: ${_file}")
  endif()
  math(EXPR _version "${CMAKE_MATCH_1}")
  set(_name "${CMAKE_MATCH_2}")
  file(READ "${MIGRATIONS_DIR}/${_file}" _sql)
  string(APPEND _entries "    {${_version}, \"${_name}\", R\"kestrilo_sql(${_sql})kestrilo_sql\"},\n")
endforeach()
file(CONFIGURE OUTPUT "${OUTPUT}" CONTENT "// Generated from the files of migrations/; do not edit.
#include \"storage/migrations.hpp\"

namespace kestrilo::storage {
namespace {
constexpr Migration kMigrations[] = {
${_entries}};
}  // namespace

std::span<const Migration> bundled_migrations() { return kMigrations; }

}  // namespace kestrilo::storage
")
