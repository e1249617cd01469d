/*
 * Runs an HTTP or HTTPS server on a loopback port for the updater's tests, serving one connection
 * at a time. The constructor loads the certificate when one is given, binds a system-chosen port
 * and starts a thread in serve, which polls the listener and a wake pipe. Each accepted connection
 * goes to answer, which records the request's path and Accept header and replies from the routes
 * table, or with 404. Routes and the record are shared with the test thread under mutex_, and the
 * destructor wakes the thread through the pipe and joins it before closing anything.
 * make_test_certificates builds the certificates the tests trust or reject.
 */
#include "https_test_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace kestrilo::updater::testing {
namespace {

// One connection's byte stream, with or without TLS.
struct Stream {
  int fd;
  SSL* ssl = nullptr;
  // Makes a single read call, returning false on end of stream, error or timeout; whatever arrived
  // is appended.
  bool read(std::string& out) {
    char buf[4096];
    int n = ssl != nullptr ? SSL_read(ssl, buf, sizeof buf)
                           : static_cast<int>(::recv(fd, buf, sizeof buf, 0));
    if (n <= 0) return false;
    out.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  // Loops until every byte is sent, since one call may take only part of the data. MSG_NOSIGNAL
  // keeps a closed peer from raising SIGPIPE on the plain path.
  bool write(std::string_view data) {
    while (!data.empty()) {
      int n = ssl != nullptr ? SSL_write(ssl, data.data(), static_cast<int>(data.size()))
                             : static_cast<int>(::send(fd, data.data(), data.size(), MSG_NOSIGNAL));
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
};

// The search starts at the first line break, so the request line is never taken as a header. Names
// compare without case, leading spaces of the value are dropped, and a missing header gives an
// empty string.
std::string header_value(const std::string& head, const std::string& name) {
  std::size_t at = 0;
  while ((at = head.find("\r\n", at)) != std::string::npos) {
    at += 2;
    auto colon = head.find(':', at);
    auto end = head.find("\r\n", at);
    if (colon == std::string::npos || colon > end) continue;
    std::string key = head.substr(at, colon - at);
    bool same = key.size() == name.size();
    for (std::size_t i = 0; same && i < key.size(); ++i) {
      same = std::tolower(static_cast<unsigned char>(key[i])) ==
             std::tolower(static_cast<unsigned char>(name[i]));
    }
    if (same) {
      auto value = head.substr(colon + 1, end - colon - 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      return value;
    }
  }
  return {};
}

// Runs a shell command and throws, naming the command, on any nonzero result.
void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

}  // namespace

HttpsTestServer::HttpsTestServer(std::filesystem::path certificate, std::filesystem::path key) {
  ::signal(SIGPIPE, SIG_IGN);  // a client that hangs up must not end the test
  tls_ = !certificate.empty();
  if (tls_) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, certificate.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("the test server cannot load its certificate");
    }
    ctx_ = ctx;
  }
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port zero lets the system pick a free port, and getsockname then reads back the one chosen.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0) {
    throw std::runtime_error("the test server cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  // The thread starts last, once every member it reads has been set.
  thread_ = std::thread([this] { serve(); });
}

HttpsTestServer::~HttpsTestServer() {
  // One byte on the wake pipe makes serve return. Joining before closing keeps the thread from
  // polling a closed descriptor.
  char c = 1;
  (void)!::write(wake_[1], &c, 1);
  thread_.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  if (ctx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void HttpsTestServer::route(const std::string& path, Route route) {
  std::lock_guard lock(mutex_);
  routes_[path] = std::move(route);
}

std::string HttpsTestServer::base() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<SeenRequest> HttpsTestServer::requests() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

void HttpsTestServer::serve() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    answer(fd);  // one at a time: the updater makes one request at a time
    ::close(fd);
  }
}

void HttpsTestServer::answer(int fd) {
  // A five-second receive timeout stops a client that never sends a full request from holding the
  // single serving thread, and with it the destructor's join.
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  Stream stream{fd};
  SSL* ssl = nullptr;
  if (tls_) {
    ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {  // the client refused our certificate
      SSL_free(ssl);
      return;
    }
    stream.ssl = ssl;
  }
  std::string head;
  // The head is read until the blank line or 64 KiB, and a request body is never read.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    if (!stream.read(head)) break;
  }
  // The path is the request line's second word, query string included, and it is matched exactly
  // against the routes.
  auto sp1 = head.find(' ');
  auto sp2 = head.find(' ', sp1 + 1);
  if (sp1 != std::string::npos && sp2 != std::string::npos) {
    std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
    Route route{404, "not found", "text/plain"};
    {
      std::lock_guard lock(mutex_);
      seen_.push_back({path, header_value(head, "Accept")});
      if (auto it = routes_.find(path); it != routes_.end()) route = it->second;
    }
    std::string out =
        "HTTP/1.1 " + std::to_string(route.status) + " Answer\r\nConnection: close\r\n";
    if (!route.location.empty()) out += "Location: " + route.location + "\r\n";
    // A 204 answer gets no Content-Type, no Content-Length and no body.
    if (route.status != 204) out += "Content-Type: " + route.content_type + "\r\n";
    // Chunk sizes are written in hex. A 10-byte body with chunk_size 4 goes out as chunks of 4, 4
    // and 2 bytes, followed by the zero-size closing chunk.
    if (route.chunked) {
      out += "Transfer-Encoding: chunked\r\n\r\n";
      stream.write(out);
      std::string_view rest = route.body;
      while (!rest.empty()) {
        auto piece = rest.substr(0, route.chunk_size);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        if (!stream.write(std::string(size) + std::string(piece) + "\r\n")) break;
        rest.remove_prefix(piece.size());
      }
      stream.write("0\r\n\r\n");
    } else {
      if (route.status != 204)
        out += "Content-Length: " + std::to_string(route.body.size()) + "\r\n";
      out += "\r\n";
      if (route.status != 204) out += route.body;
      stream.write(out);
    }
  }
  if (ssl != nullptr) {
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }
}

void make_test_certificates(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  const std::string d = dir.string();
  const std::string quiet = " >/dev/null 2>&1";
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  run("openssl req -x509" + ec + " -days 2 -subj '/CN=Kestrilo Test CA' -keyout " + d +
      "/ca.key -out " + d + "/ca.pem" + quiet);
  auto leaf = [&](const std::string& name, const std::string& san) {
    std::ofstream(dir / (name + ".ext")) << "subjectAltName=" << san << "\n";
    run("openssl req" + ec + " -subj '/CN=" + name + "' -keyout " + d + "/" + name + ".key -out " +
        d + "/" + name + ".csr" + quiet);
    run("openssl x509 -req -days 2 -in " + d + "/" + name + ".csr -CA " + d + "/ca.pem -CAkey " +
        d + "/ca.key -CAcreateserial -extfile " + d + "/" + name + ".ext -out " + d + "/" + name +
        ".pem" + quiet);
  };
  leaf("server", "IP:127.0.0.1,DNS:localhost");
  leaf("wrong-host", "DNS:wrong.example");
  run("openssl req -x509" + ec +
      " -days 2 -subj '/CN=127.0.0.1' -addext subjectAltName=IP:127.0.0.1 -keyout " + d +
      "/self-signed.key -out " + d + "/self-signed.pem" + quiet);
}

}  // namespace kestrilo::updater::testing
