#pragma once
// A loopback HTTP(S) server for the updater's tests: answers each path from a table, records
// what it was asked, and can leave the length out (chunked) or answer slowly.

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kestrilo::updater::testing {

struct Route {
  Route(int status_ = 200, std::string body_ = {}, std::string content_type_ = "application/json",
        bool chunked_ = false, std::size_t chunk_size_ = 4096, std::string location_ = {})
      : status(status_),
        body(std::move(body_)),
        content_type(std::move(content_type_)),
        chunked(chunked_),
        chunk_size(chunk_size_),
        location(std::move(location_)) {}

  int status;
  std::string body;
  std::string content_type;
  bool chunked;  // no Content-Length: the body in chunks of `chunk_size`
  std::size_t chunk_size;
  std::string location;  // a redirect's target
};

struct SeenRequest {
  std::string path;
  std::string accept;
};

class HttpsTestServer {
 public:
  // Plain HTTP when `certificate` is empty.
  HttpsTestServer(std::filesystem::path certificate, std::filesystem::path key);
  ~HttpsTestServer();
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  void route(const std::string& path, Route route);
  int port() const noexcept { return port_; }
  // "https://127.0.0.1:<port>" (or http)
  std::string base() const;
  std::vector<SeenRequest> requests() const;
  int connections() const noexcept { return connections_.load(); }

 private:
  void serve();
  void answer(int fd);

  bool tls_ = false;
  void* ctx_ = nullptr;  // SSL_CTX
  int listener_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::map<std::string, Route> routes_;
  std::vector<SeenRequest> seen_;
  std::thread thread_;
};

// Test certificates made with the openssl command in `dir`: ca.pem (the test CA),
// server.pem/server.key (127.0.0.1 and localhost, signed by the CA), wrong-host.pem/.key
// (only "wrong.example", signed by the CA) and self-signed.pem/.key (127.0.0.1, no CA).
void make_test_certificates(const std::filesystem::path& dir);

}  // namespace kestrilo::updater::testing
