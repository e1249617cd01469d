/*
 * Brings a database up to the compiled-in schema. Inside one transaction it first takes, on
 * PostgreSQL, an advisory lock held until the transaction ends, then makes sure the bookkeeping
 * table exists, reads the versions already recorded, and runs each missing migration's statements
 * before recording its version. Statements come from split_statements, which cuts a migration's
 * text at lines ending in ';'. A failing statement becomes a StorageError naming the migration,
 * and commit is reached only after every pending migration has run.
 */
#include "storage/migrations.hpp"

#include <set>
#include <string>
#include <vector>

#include <soci/soci.h>

#include "storage/transaction.hpp"

namespace kestrilo::storage {
namespace {

// Any fixed number shared by every process of the service.
constexpr long long kMigrationLockKey = 0x6b65737472696c6fLL;

constexpr const char* kCreateMigrationTable =
    "CREATE TABLE IF NOT EXISTS schema_migrations ("
    " version BIGINT PRIMARY KEY,"
    " name TEXT NOT NULL,"
    " applied_at TEXT NOT NULL)";
constexpr const char* kSelectAppliedVersions = "SELECT version FROM schema_migrations";
constexpr const char* kInsertMigration =
    "INSERT INTO schema_migrations (version, name, applied_at) "
    "VALUES (:version, :name, CURRENT_TIMESTAMP)";

// Blank lines and whole-line "--" comments are skipped; a statement ends at a line whose last
// non-blank character is ';'. For example, the lines "CREATE TABLE t (", "  id INT);", "-- note"
// and "DROP TABLE u;" give two statements, the first spanning two lines.
std::vector<std::string> split_statements(std::string_view sql) {
  std::vector<std::string> statements;
  std::string current;
  std::size_t start = 0;
  while (start < sql.size()) {
    std::size_t end = sql.find('\n', start);
    if (end == std::string_view::npos) end = sql.size();
    std::string_view line = sql.substr(start, end - start);
    start = end + 1;
    const auto first = line.find_first_not_of(" \t\r");
    if (first == std::string_view::npos || line.substr(first).starts_with("--")) continue;
    current.append(line).push_back('\n');
    const auto last = line.find_last_not_of(" \t\r");
    // The line has a non-blank character here, so last is a valid index.
    if (line[last] == ';') {
      statements.push_back(std::move(current));
      current.clear();
    }
  }
  // Text after the last ';' line is kept as one more statement unless it is only whitespace.
  if (current.find_first_not_of(" \t\r\n") != std::string::npos) {
    statements.push_back(std::move(current));
  }
  return statements;
}

}  // namespace

int apply_migrations(Connection& connection, std::span<const Migration> migrations) {
  soci::session& sql = connection.sql();
  Transaction transaction(connection);
  if (connection.backend() == Backend::postgresql) {
    long long key = kMigrationLockKey;
    sql << "SELECT pg_advisory_xact_lock(:key)", soci::use(key);
  }
  sql << kCreateMigrationTable;

  // Read after the lock, so a process that waited sees the versions the first one committed and
  // skips them.
  std::set<long long> applied;
  {
    soci::rowset<long long> rows = (sql.prepare << kSelectAppliedVersions);
    applied.insert(rows.begin(), rows.end());
  }

  int count = 0;
  for (const Migration& migration : migrations) {
    if (applied.contains(migration.version)) continue;
    try {
      for (const std::string& statement : split_statements(migration.sql)) sql << statement;
      long long version = migration.version;
      std::string name(migration.name);
      sql << kInsertMigration, soci::use(version, "version"), soci::use(name, "name");
    } catch (const soci::soci_error& error) {
      throw StorageError("migration " + std::to_string(migration.version) + " (" +
                         std::string(migration.name) + ") failed: " + error.what());
    }
    ++count;
  }
  transaction.commit();
  return count;
}

}  // namespace kestrilo::storage
