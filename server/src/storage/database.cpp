#include "storage/database.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

#include <libpq-fe.h>
#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>
#include <sqlite3.h>

#include "storage/migrations.hpp"
#include "storage/private_files.hpp"

namespace kestrilo::storage {
namespace {

// SOCI's SQLite connection string takes values in double quotes with "" for a quote.
// Its "timeout" is the busy wait in whole seconds; the pragma of prepare_sqlite sets it exactly.
std::string sqlite_connect_string(const std::filesystem::path& file,
                                  std::chrono::milliseconds busy_timeout) {
  std::string quoted;
  for (char c : file.string()) {
    quoted += c;
    if (c == '"') quoted += '"';
  }
  const auto seconds =
      std::max<long long>(1, std::chrono::ceil<std::chrono::seconds>(busy_timeout).count());
  return "db=\"" + quoted + "\" timeout=" + std::to_string(seconds);
}

// Switching a file to WAL needs its exclusive lock. When another connection is opening the same
// file at that moment, SQLite answers "database is locked" at once instead of waiting (waiting
// could deadlock the two), so the switch is tried again for as long as the busy time-out allows.
// The mode is kept in the file: once one connection has switched it, the others find it set.
void switch_to_wal(soci::session& sql, std::chrono::milliseconds busy_timeout) {
  const auto give_up = std::chrono::steady_clock::now() + busy_timeout;
  for (;;) {
    try {
      sql << "PRAGMA journal_mode = WAL";
      return;
    } catch (const soci::sqlite3_soci_error& error) {
      const int code = error.result() & 0xff;
      if ((code != SQLITE_BUSY && code != SQLITE_LOCKED) ||
          std::chrono::steady_clock::now() >= give_up) {
        throw;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void prepare_sqlite(soci::session& sql, std::chrono::milliseconds busy_timeout) {
  switch_to_wal(sql, busy_timeout);
  sql << "PRAGMA synchronous = NORMAL";
  sql << "PRAGMA foreign_keys = ON";
  sql << "PRAGMA busy_timeout = " + std::to_string(busy_timeout.count());
}

// The file holds e-mail addresses and password and token hashes: its folder, when created here,
// and the file are the service's alone. SQLite gives the -wal and -shm files it creates the mode
// of the database file; ones left by an earlier run are made private too.
void prepare_sqlite_files(const std::filesystem::path& file) {
  try {
    if (file.has_parent_path()) create_private_folder(file.parent_path());
    make_private_file(file);
    for (const char* suffix : {"-wal", "-shm"}) {
      const std::filesystem::path companion = file.string() + suffix;
      if (std::filesystem::exists(companion)) make_private_file(companion);
    }
  } catch (const std::filesystem::filesystem_error& error) {
    throw StorageError(std::string("cannot prepare the database file: ") + error.what());
  }
}

// Whether libpq has seen the server end this connection (it notices while talking to it).
bool is_lost(soci::session& sql) {
  auto* backend = static_cast<soci::postgresql_session_backend*>(sql.get_backend());
  return backend == nullptr || PQstatus(backend->conn_) != CONNECTION_OK;
}

}  // namespace

bool is_unavailable(const std::exception& error) noexcept {
  if (dynamic_cast<const StorageUnavailable*>(&error) != nullptr) return true;
  if (const auto* sqlite = dynamic_cast<const soci::sqlite3_soci_error*>(&error)) {
    // Another connection held the lock for longer than the busy wait.
    const int code = sqlite->result() & 0xff;
    return code == SQLITE_BUSY || code == SQLITE_LOCKED;
  }
  if (const auto* postgresql = dynamic_cast<const soci::postgresql_soci_error*>(&error)) {
    const std::string state = postgresql->sqlstate();
    // A blank state is an error that libpq raised on its own, with no word from the server:
    // it found the connection closed or could not use it ("server closed the connection
    // unexpectedly", "no connection to the server"). Class 08 is a connection exception;
    // 57P01-57P03 the server shutting down, crashed or not yet ready; 53300 no connection left.
    return state == "     " || state.starts_with("08") || state == "57P01" || state == "57P02" ||
           state == "57P03" || state == "53300";
  }
  const auto* database_error = dynamic_cast<const soci::soci_error*>(&error);
  return database_error != nullptr &&
         database_error->get_error_category() == soci::soci_error::connection_error;
}

std::string error_message(const std::exception& error) {
  if (const auto* database_error = dynamic_cast<const soci::soci_error*>(&error)) {
    return database_error->get_error_message();
  }
  return error.what();
}

Connection::~Connection() { database_.give_back(std::move(session_), losses_seen_); }

Database::Database(const DatabaseConfig& config) : config_(config) {}

Database::~Database() = default;

std::unique_ptr<Database> Database::open(const DatabaseConfig& config) {
  if (config.backend == Backend::sqlite && config.sqlite_file.empty()) {
    throw StorageError("no SQLite database file configured");
  }
  if (config.backend == Backend::postgresql && config.postgresql.empty()) {
    throw StorageError("no PostgreSQL connection string");
  }
  DatabaseConfig sized = config;
  if (sized.pool_size == 0) sized.pool_size = 1;
  std::unique_ptr<Database> database(new Database(sized));
  try {
    if (sized.backend == Backend::sqlite) prepare_sqlite_files(sized.sqlite_file);
    database->idle_.reserve(sized.pool_size);  // giving back never allocates
    for (std::size_t i = 0; i < sized.pool_size; ++i) {
      database->idle_.push_back({database->open_session(), 0});
      ++database->open_;
    }
    auto connection = database->connect();
    apply_migrations(*connection, bundled_migrations());
  } catch (const soci::soci_error& error) {
    throw StorageError(std::string("cannot open the database: ") + error.what());
  }
  return database;
}

std::unique_ptr<soci::session> Database::open_session() const {
  auto sql = std::make_unique<soci::session>();
  if (config_.backend == Backend::sqlite) {
    sql->open(*soci::factory_sqlite3(),
              sqlite_connect_string(config_.sqlite_file, config_.busy_timeout));
    prepare_sqlite(*sql, config_.busy_timeout);
  } else {
    sql->open(*soci::factory_postgresql(), config_.postgresql);
    *sql << "SET client_min_messages = warning";
  }
  return sql;
}

std::unique_ptr<Connection> Database::connect() {
  std::unique_lock lock(mutex_);
  for (;;) {
    freed_.wait(lock, [this] { return !idle_.empty() || open_ < config_.pool_size; });
    if (idle_.empty()) {
      ++open_;
      const std::uint64_t losses = losses_;
      lock.unlock();
      try {
        return lease(open_session(), losses);
      } catch (...) {
        lock.lock();
        --open_;
        freed_.notify_one();
        try {
          throw;
        } catch (const soci::soci_error& error) {
          throw StorageUnavailable(std::string("cannot connect to the database: ") + error.what());
        }
      }
    }
    Idle entry = std::move(idle_.back());
    idle_.pop_back();
    const std::uint64_t losses = losses_;
    if (entry.losses_seen == losses) {
      return lease(std::move(entry.session), losses);
    }
    // Another connection was lost since this one was last leased, so the server may have
    // ended this one too. Asking sends no statement, so a dead one is simply replaced.
    lock.unlock();
    const bool alive = entry.session->is_connected();
    if (alive) {
      return lease(std::move(entry.session), losses);
    }
    entry.session.reset();
    lock.lock();
    --open_;
  }
}

std::unique_ptr<Connection> Database::lease(std::unique_ptr<soci::session> session,
                                            std::uint64_t losses_seen) {
  return std::unique_ptr<Connection>(
      new Connection(*this, std::move(session), backend(), losses_seen));
}

void Database::give_back(std::unique_ptr<soci::session> session,
                         std::uint64_t losses_seen) noexcept {
  const bool lost = config_.backend == Backend::postgresql && is_lost(*session);
  if (lost) session.reset();  // closed outside the lock
  {
    std::lock_guard lock(mutex_);
    if (lost) {
      ++losses_;
      --open_;
    } else {
      idle_.push_back({std::move(session), losses_seen});
    }
  }
  freed_.notify_one();
}

}  // namespace kestrilo::storage
