// A throw-away PostgreSQL cluster for tests: initdb in a temporary folder, a free port, a
// Unix socket folder of its own and no TCP listener. The server programs refuse to run as
// root, so under root they run as the "postgres" user. Stopped and removed on destruction.
#pragma once

#include <filesystem>
#include <string>

#include "kestrilo/test_support/temp_folder.hpp"

namespace kestrilo::storage::testing {

class PostgresCluster {
 public:
  PostgresCluster();  // throws std::runtime_error with the server's log when it cannot start
  PostgresCluster(const PostgresCluster&) = delete;
  PostgresCluster& operator=(const PostgresCluster&) = delete;
  ~PostgresCluster();

  // A libpq connection string for `database`.
  std::string connection_string(const std::string& database = "postgres") const;
  // Creates an empty database and answers its connection string.
  std::string create_database(const std::string& name);
  // Ends every session connected to `database` from another one, as an operator's
  // pg_terminate_backend does; answers how many there were.
  long long end_sessions(const std::string& database);
  // Stops the server as a maintenance stop does, ending every open session; start() brings
  // it back on the same port with the same data.
  void stop();
  void start();
  void restart() {
    stop();
    start();
  }

  // Whether this machine has the PostgreSQL server programs.
  static bool available();
  // One cluster for the whole test program, started when it is first asked for.
  static PostgresCluster& shared();

 private:
  void run_as_owner(const std::string& command) const;

  test::TempFolder root_{"kestrilo-pg"};  // goes after the server is stopped
  std::filesystem::path data_ = root_ / "data";
  std::filesystem::path socket_dir_ = root_ / "socket";
  int port_ = 0;
  bool started_ = false;
};

}  // namespace kestrilo::storage::testing
