#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace kestrilo::online::testing {

// A temporary folder removed with its contents.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, const std::string& text);
std::string read_file(const std::filesystem::path& path);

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
  pid_t pid() const { return pid_; }
  // Sends SIGTERM and waits; returns the exit status (or -1 when it had to be killed).
  int stop(std::chrono::milliseconds wait = std::chrono::seconds(10));
  // The log lines written so far.
  std::string log() const;

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::filesystem::path log_path_;
  TempFolder log_dir_;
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
