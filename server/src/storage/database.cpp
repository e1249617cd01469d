#include "storage/database.hpp"

#include <system_error>

#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include "storage/migrations.hpp"

namespace kestrilo::storage {
namespace {

// SOCI's SQLite connection string takes values in double quotes with "" for a quote.
std::string sqlite_connect_string(const std::filesystem::path& file) {
  std::string quoted;
  for (char c : file.string()) {
    quoted += c;
    if (c == '"') quoted += '"';
  }
  return "db=\"" + quoted + "\" timeout=10";
}

void prepare_sqlite(soci::session& sql) {
  sql << "PRAGMA journal_mode = WAL";
  sql << "PRAGMA synchronous = NORMAL";
  sql << "PRAGMA foreign_keys = ON";
  sql << "PRAGMA busy_timeout = 10000";
}

}  // namespace

Database::Database(Backend backend, std::size_t size) : backend_(backend), pool_(size) {}

Database::~Database() = default;

std::unique_ptr<Database> Database::open(const DatabaseConfig& config) {
  const std::size_t size = config.pool_size == 0 ? 1 : config.pool_size;
  std::unique_ptr<Database> database(new Database(config.backend, size));
  try {
    for (std::size_t i = 0; i < size; ++i) {
      soci::session& sql = database->pool_.at(i);
      if (config.backend == Backend::sqlite) {
        if (config.sqlite_file.empty()) throw StorageError("no SQLite database file configured");
        std::error_code ignored;
        std::filesystem::create_directories(config.sqlite_file.parent_path(), ignored);
        sql.open(*soci::factory_sqlite3(), sqlite_connect_string(config.sqlite_file));
        prepare_sqlite(sql);
      } else {
        if (config.postgresql.empty()) throw StorageError("no PostgreSQL connection string");
        sql.open(*soci::factory_postgresql(), config.postgresql);
        sql << "SET client_min_messages = warning";
      }
    }
    auto connection = database->connect();
    apply_migrations(*connection, bundled_migrations());
  } catch (const soci::soci_error& error) {
    throw StorageError(std::string("cannot open the database: ") + error.what());
  }
  return database;
}

std::unique_ptr<Connection> Database::connect() {
  return std::unique_ptr<Connection>(new Connection(pool_, backend_));
}

}  // namespace kestrilo::storage
