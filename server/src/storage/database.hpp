// Connections to the service's database: SQLite in the data folder by default, PostgreSQL
// when a connection string is configured. Several service processes may share one
// PostgreSQL database; everything they coordinate on lives in it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <soci/connection-pool.h>
#include <soci/session.h>

namespace kestrilo::storage {

enum class Backend { sqlite, postgresql };

struct DatabaseConfig {
  Backend backend = Backend::sqlite;
  std::filesystem::path sqlite_file;  // used with Backend::sqlite
  std::string postgresql;             // libpq connection string, used with Backend::postgresql
  std::size_t pool_size = 8;
};

class StorageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Database;

// One pooled connection, returned to the pool when the lease ends.
class Connection {
 public:
  Connection(Connection&&) = delete;
  Connection& operator=(Connection&&) = delete;
  ~Connection() = default;

  soci::session& sql() { return session_; }
  Backend backend() const { return backend_; }

 private:
  friend class Database;
  Connection(soci::connection_pool& pool, Backend backend) : session_(pool), backend_(backend) {}

  soci::session session_;
  Backend backend_;
};

class Database {
 public:
  // Opens every connection of the pool and applies the pending migrations.
  static std::unique_ptr<Database> open(const DatabaseConfig& config);

  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  Backend backend() const { return backend_; }

  // Waits for a free connection of the pool.
  std::unique_ptr<Connection> connect();

 private:
  Database(Backend backend, std::size_t size);

  Backend backend_;
  soci::connection_pool pool_;
};

}  // namespace kestrilo::storage
