#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kestrilo/test_support/child_process.hpp"
#include "kestrilo/test_support/files.hpp"
#include "kestrilo/test_support/temp_folder.hpp"

namespace kestrilo::online::testing {

// The tests' shared folders and files, by the names these tests use.
using kestrilo::test::read_file;
using kestrilo::test::TempFolder;
using kestrilo::test::write_file;

// The real kestrilo-service (or the program the environment variable KESTRILO_SERVICE names),
// started on a free loopback port with the given flags; stopped (SIGTERM, then SIGKILL) when the
// object goes.
class ServiceProcess {
 public:
  // `open_file_limit`: when not 0, the program starts with this soft and hard limit of open
  // files, as under a system's default.
  explicit ServiceProcess(std::vector<std::string> flags, std::uint64_t open_file_limit = 0);
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return process_ ? process_->pid() : -1; }
  // Sends SIGTERM and waits; returns the exit code (128 + the signal when a signal ended it), or
  // -1 when it had to be killed.
  int stop(std::chrono::milliseconds wait = std::chrono::seconds(10));
  // The log lines written so far.
  std::string log() const;

 private:
  TempFolder log_dir_;
  std::filesystem::path log_path_ = log_dir_ / "service.log";
  std::optional<kestrilo::test::ChildProcess> process_;  // ends before its log goes
  std::uint16_t port_ = 0;
};

struct HttpAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string header(const std::string& name) const;
};

// One request over a fresh loopback connection. `extra` are header lines ("Name: value").
HttpAnswer http_request(std::uint16_t port, const std::string& method, const std::string& target,
                        const std::vector<std::string>& extra = {}, const std::string& body = "");

// A raw loopback connection for what a polite client never does.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port);
  ~RawConnection();
  void send(const std::string& bytes);
  // Reads until the peer closes or `timeout` passes; returns what arrived.
  std::string receive_all(std::chrono::milliseconds timeout);
  // Whether the peer closed the connection within `timeout`.
  bool closed_within(std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
};

// Status codes of every response in a stream of answers, in order.
std::vector<int> statuses_in(const std::string& stream);

}  // namespace kestrilo::online::testing
