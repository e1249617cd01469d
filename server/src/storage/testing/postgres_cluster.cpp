/*
 * Runs a throwaway PostgreSQL server for tests. The constructor makes the socket folder, hands it
 * and the root to the postgres user when running as root, picks a free loopback port, copies a
 * template cluster built once by initdb into the data folder, and starts the server; the
 * destructor stops it at once. Every server command goes through the shell via std::system, under
 * runuser when the process is root. shared() keeps one instance for the whole process, and tests
 * reach it through connection_string, create_database and end_sessions, with stop and start to
 * take the server down and up.
 */
#include "storage/testing/postgres_cluster.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>

#include "kestrilo/test_support/loopback_port.hpp"

namespace kestrilo::storage::testing {
namespace {

const std::filesystem::path kBinDir = "/usr/lib/postgresql/15/bin";
constexpr const char* kSuperuser = "kestrilo";

// Single-quotes a path for the shell: each quote inside closes the quoting, adds an escaped quote
// and reopens it, so it's becomes 'it'\''s'.
std::string quoted(const std::filesystem::path& path) {
  std::string out = "'";
  for (char c : path.string()) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// initdb takes seconds; every cluster of this build starts from one copy made once. The
// template lives beside the test programs (their working folder) and is built under a lock.
std::filesystem::path initialised_template(const std::filesystem::path& scratch) {
  const std::filesystem::path folder = std::filesystem::absolute("postgres-template");
  const std::filesystem::path lock_file = std::filesystem::absolute("postgres-template.lock");
  // An exclusive flock makes test programs running at once build the template one at a time; the
  // later ones find PG_VERSION and return. Closing the descriptor in Unlock releases the lock on
  // every return and throw.
  const int lock = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
    if (lock >= 0) ::close(lock);
    throw std::runtime_error("cannot lock " + lock_file.string());
  }
  struct Unlock {
    int fd;
    ~Unlock() { ::close(fd); }
  } unlock{lock};
  if (std::filesystem::exists(folder / "PG_VERSION")) return folder;

  const std::filesystem::path building = scratch / "template";
  // Trust authentication and the superuser named kSuperuser are what connection_string relies on,
  // with no password.
  std::string command = (kBinDir / "initdb").string() + " -D " + quoted(building) + " -U " +
                        kSuperuser + " -A trust --no-sync -E UTF8 --locale=C >" +
                        quoted(scratch / "initdb.log") + " 2>&1";
  if (::geteuid() == 0) command = "runuser -u postgres -- " + command;
  if (std::system(command.c_str()) != 0) {
    std::ifstream log(scratch / "initdb.log");
    std::stringstream text;
    text << log.rdbuf();
    throw std::runtime_error("initdb failed:\n" + text.str());
  }
  // The finished build is copied over any earlier leftovers, and then the scratch copy is dropped.
  std::filesystem::remove_all(folder);
  if (std::system(("cp -a " + quoted(building) + " " + quoted(folder)).c_str()) != 0) {
    throw std::runtime_error("cannot keep the cluster template in " + folder.string());
  }
  std::filesystem::remove_all(building);
  return folder;
}

}  // namespace

// Created on the first call and destroyed at exit, which stops the server.
PostgresCluster& PostgresCluster::shared() {
  static const auto cluster = std::make_unique<PostgresCluster>();
  return *cluster;
}

bool PostgresCluster::available() {
  return std::filesystem::exists(kBinDir / "initdb") && std::filesystem::exists(kBinDir / "pg_ctl");
}

// On a nonzero exit status, the message carries initdb.log and server.log from root_, whichever of
// them exist.
void PostgresCluster::run_as_owner(const std::string& command) const {
  std::string line = command;
  if (::geteuid() == 0) line = "runuser -u postgres -- " + command;
  if (std::system(line.c_str()) != 0) {
    std::stringstream text;
    for (const char* name : {"initdb.log", "server.log"}) {
      std::ifstream log(root_ / name);
      if (log) text << log.rdbuf();
    }
    throw std::runtime_error("PostgreSQL command failed: " + command + "\n" + text.str());
  }
}

PostgresCluster::PostgresCluster() {
  std::filesystem::create_directories(socket_dir_);
  if (::geteuid() == 0) {
    const passwd* owner = ::getpwnam("postgres");
    if (owner == nullptr) throw std::runtime_error("there is no postgres user to run the cluster");
    for (const auto& path : {root_.path(), socket_dir_}) {
      if (::chown(path.c_str(), owner->pw_uid, owner->pw_gid) != 0) {
        throw std::runtime_error("cannot hand " + path.string() + " to the postgres user");
      }
    }
  }
  std::filesystem::permissions(socket_dir_, std::filesystem::perms::owner_all);
  // With listen_addresses empty, the server takes no TCP connections; the port still names the
  // socket file in socket_dir_ that clients pick with port=.
  port_ = test::free_loopback_port();

  // Should anything below fail, the folder goes with the members.
  const std::filesystem::path template_dir = initialised_template(root_.path());
  if (std::system(("cp -a " + quoted(template_dir) + " " + quoted(data_)).c_str()) != 0) {
    throw std::runtime_error("cannot copy the cluster template " + template_dir.string());
  }
  start();
}

void PostgresCluster::start() {
  const std::string options = "-c listen_addresses='' -c port=" + std::to_string(port_) +
                              " -c unix_socket_directories=" + socket_dir_.string() +
                              " -c fsync=off -c synchronous_commit=off -c full_page_writes=off";
  // -w waits up to 60 seconds for the server to accept connections; fsync, synchronous commit and
  // full-page writes are off to trade durability for speed.
  run_as_owner((kBinDir / "pg_ctl").string() + " start -w -t 60 -D " + quoted(data_) + " -l " +
               quoted(root_ / "server.log") + " -o \"" + options + "\" >/dev/null");
  started_ = true;
}

void PostgresCluster::stop() {
  run_as_owner((kBinDir / "pg_ctl").string() + " stop -w -t 60 -m fast -D " + quoted(data_) +
               " >/dev/null");
  started_ = false;
}

PostgresCluster::~PostgresCluster() {
  if (started_) {
    try {
      // Immediate mode skips the orderly shutdown; an exception cannot leave a destructor, so a
      // failure here is dropped.
      run_as_owner((kBinDir / "pg_ctl").string() + " stop -m immediate -D " + quoted(data_) +
                   " >/dev/null 2>&1");
    } catch (const std::exception&) {
      // Removing the folder (root_, after this) ends a server that would not stop at its next
      // check.
    }
  }
}

std::string PostgresCluster::connection_string(const std::string& database) const {
  return "host=" + socket_dir_.string() + " port=" + std::to_string(port_) + " user=" + kSuperuser +
         " dbname=" + database;
}

std::string PostgresCluster::create_database(const std::string& name) {
  soci::session sql(*soci::factory_postgresql(), connection_string());
  sql << "CREATE DATABASE \"" + name + "\"";
  return connection_string(name);
}

// Terminates every other session on the named database, but not this one; COUNT counts the rows
// the call ran for, so the answer is how many sessions were signalled.
long long PostgresCluster::end_sessions(const std::string& database) {
  soci::session sql(*soci::factory_postgresql(), connection_string());
  long long ended = 0;
  sql << "SELECT COUNT(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE datname = :name "
         "AND pid <> pg_backend_pid()",
      soci::use(database, "name"), soci::into(ended);
  return ended;
}

}  // namespace kestrilo::storage::testing
