// Connections to the service's database: SQLite in the data folder by default, PostgreSQL
// when a connection string is configured. Several service processes may share one
// PostgreSQL database; everything they coordinate on lives in it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <soci/session.h>

namespace kestrilo::storage {

enum class Backend { sqlite, postgresql };

struct DatabaseConfig {
  Backend backend = Backend::sqlite;
  std::filesystem::path sqlite_file;  // used with Backend::sqlite
  std::string postgresql;             // libpq connection string, used with Backend::postgresql
  std::size_t pool_size = 8;
  // SQLite: how long a statement waits for another connection's lock before it fails.
  std::chrono::milliseconds busy_timeout{10000};
};

class StorageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The database server cannot be reached at the moment: no connection could be opened.
class StorageUnavailable : public StorageError {
 public:
  using StorageError::StorageError;
};

// Whether `error` says that the database server could not be reached or that the
// connection to it was lost, rather than a fault of the statement. The request that met
// it may succeed when the client tries again.
bool is_unavailable(const std::exception& error) noexcept;

// What a log line may tell of `error`: a database error's own message, without the statement
// and the values bound to it that SOCI adds to what() (addresses, password and token hashes).
std::string error_message(const std::exception& error);

class Database;

// One pooled connection, returned to the pool when the lease ends.
class Connection {
 public:
  Connection(Connection&&) = delete;
  Connection& operator=(Connection&&) = delete;
  ~Connection();

  soci::session& sql() { return *session_; }
  Backend backend() const { return backend_; }

 private:
  friend class Database;
  Connection(Database& database, std::unique_ptr<soci::session> session, Backend backend,
             std::uint64_t losses_seen)
      : database_(database),
        session_(std::move(session)),
        backend_(backend),
        losses_seen_(losses_seen) {}

  Database& database_;
  std::unique_ptr<soci::session> session_;
  Backend backend_;
  std::uint64_t losses_seen_;  // the pool's count of lost connections when this lease began
};

class Database {
 public:
  // Opens every connection of the pool and applies the pending migrations.
  static std::unique_ptr<Database> open(const DatabaseConfig& config);

  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  Backend backend() const { return config_.backend; }

  // Waits for a free connection of the pool. A PostgreSQL connection found lost is closed
  // and replaced by a new one; throws StorageUnavailable when none can be opened.
  std::unique_ptr<Connection> connect();

 private:
  friend class Connection;

  struct Idle {
    std::unique_ptr<soci::session> session;
    // The value of losses_ when its last lease began: a connection lost while it was out (the
    // server ending them all at once) may have taken this one with it.
    std::uint64_t losses_seen;
  };

  explicit Database(const DatabaseConfig& config);
  std::unique_ptr<soci::session> open_session() const;
  std::unique_ptr<Connection> lease(std::unique_ptr<soci::session> session,
                                    std::uint64_t losses_seen);
  void give_back(std::unique_ptr<soci::session> session, std::uint64_t losses_seen) noexcept;

  const DatabaseConfig config_;
  std::mutex mutex_;
  std::condition_variable freed_;
  std::vector<Idle> idle_;    // most recently used last
  std::size_t open_ = 0;      // sessions that exist, idle or leased
  std::uint64_t losses_ = 0;  // connections found lost so far
};

}  // namespace kestrilo::storage
