#include "storage/testing/postgres_cluster.hpp"

#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>

namespace kestrilo::storage::testing {
namespace {

const std::filesystem::path kBinDir = "/usr/lib/postgresql/15/bin";
constexpr const char* kSuperuser = "kestrilo";

std::string quoted(const std::filesystem::path& path) {
  std::string out = "'";
  for (char c : path.string()) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

}  // namespace

int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot find a free loopback port");
  }
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

bool PostgresCluster::available() {
  return std::filesystem::exists(kBinDir / "initdb") && std::filesystem::exists(kBinDir / "pg_ctl");
}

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
  std::string pattern = (std::filesystem::temp_directory_path() / "kestrilo-pg-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a temporary folder");
  root_ = pattern;
  data_ = root_ / "data";
  socket_dir_ = root_ / "socket";
  std::filesystem::create_directories(socket_dir_);
  if (::geteuid() == 0) {
    const passwd* owner = ::getpwnam("postgres");
    if (owner == nullptr) throw std::runtime_error("there is no postgres user to run the cluster");
    for (const auto& path : {root_, socket_dir_}) {
      if (::chown(path.c_str(), owner->pw_uid, owner->pw_gid) != 0) {
        throw std::runtime_error("cannot hand " + path.string() + " to the postgres user");
      }
    }
  }
  std::filesystem::permissions(root_, std::filesystem::perms::owner_all);
  std::filesystem::permissions(socket_dir_, std::filesystem::perms::owner_all);
  port_ = free_loopback_port();

  try {
    run_as_owner((kBinDir / "initdb").string() + " -D " + quoted(data_) + " -U " + kSuperuser +
                 " -A trust --no-sync -E UTF8 --locale=C >" + quoted(root_ / "initdb.log") +
                 " 2>&1");
    const std::string options = "-c listen_addresses='' -c port=" + std::to_string(port_) +
                                " -c unix_socket_directories=" + socket_dir_.string() +
                                " -c fsync=off -c synchronous_commit=off -c full_page_writes=off";
    run_as_owner((kBinDir / "pg_ctl").string() + " start -w -t 60 -D " + quoted(data_) + " -l " +
                 quoted(root_ / "server.log") + " -o \"" + options + "\" >/dev/null");
    started_ = true;
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
    throw;
  }
}

PostgresCluster::~PostgresCluster() {
  if (started_) {
    try {
      run_as_owner((kBinDir / "pg_ctl").string() + " stop -m immediate -D " + quoted(data_) +
                   " >/dev/null 2>&1");
    } catch (const std::exception&) {
      // Removing the folder below ends a server that would not stop at its next check.
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

std::string PostgresCluster::connection_string(const std::string& database) const {
  return "host=" + socket_dir_.string() + " port=" + std::to_string(port_) + " user=" +
         kSuperuser + " dbname=" + database;
}

std::string PostgresCluster::create_database(const std::string& name) {
  soci::session sql(*soci::factory_postgresql(), connection_string());
  sql << "CREATE DATABASE \"" + name + "\"";
  return connection_string(name);
}

}  // namespace kestrilo::storage::testing
