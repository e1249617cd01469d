/*
 * Starts the service as a child process, learns its port from the log, and stops it with SIGTERM,
 * falling back to a kill. RawConnection speaks plain TCP to the service on the loopback address.
 * http_request builds a minimal HTTP/1.1 request with "Connection: close", sends it and reads
 * until the service closes the connection or ten seconds pass. parse_answer then splits the raw
 * bytes into a status, lower-cased headers and a body. statuses_in pulls every status code out of
 * a stream that holds several answers.
 */
#include "service_process.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kestrilo::online::testing {

ServiceProcess::ServiceProcess(std::vector<std::string> flags, std::uint64_t open_file_limit) {
  // KESTRILO_SERVICE names another build of the program (benchmarks compare two).
  const char* program = std::getenv("KESTRILO_SERVICE");
  // Port 0 lets the system pick a free port; the port actually bound is read back from the
  // service's "listening" log event below.
  flags.insert(flags.begin(), {program && *program ? program : KESTRILO_SERVICE_PATH, "--listen",
                               "127.0.0.1", "--port", "0"});
  process_.emplace(std::move(flags), kestrilo::test::ChildOptions{
                                         .output_file = log_path_,
                                         .error_file = log_path_,
                                         .open_file_limit = open_file_limit,
                                     });
  // Matches the JSON log line of the listening event and captures the number after "port"; the log
  // is read again on each pass until the line appears.
  const std::regex listening(R"re("event":"listening".*"port":([0-9]+))re");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    std::smatch match;
    const auto text = log();
    if (std::regex_search(text, match, listening)) {
      port_ = static_cast<std::uint16_t>(std::stoi(match[1]));
      return;
    }
    // A zero wait answers -1 while the child still runs, so any other value means it ended before
    // listening, and the log goes into the error.
    if (process_->wait(std::chrono::milliseconds(0)) != -1) {
      throw std::runtime_error("the service ended at start:\n" + text);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("the service did not start listening:\n" + log());
}

ServiceProcess::~ServiceProcess() {
  if (pid() > 0) stop(std::chrono::seconds(5));
}

std::string ServiceProcess::log() const { return read_file(log_path_); }

// Answers the exit code, or -1 when the child did not end within `wait`; in that case it is also
// killed.
int ServiceProcess::stop(std::chrono::milliseconds wait) {
  if (pid() <= 0) return -1;
  process_->signal(SIGTERM);
  const int code = process_->wait(wait);
  if (code == -1) process_->kill();
  return code;
}

std::string HttpAnswer::header(const std::string& name) const {
  const auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

RawConnection::RawConnection(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("cannot connect to the service");
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

void RawConnection::send(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const auto n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test program.
    if (n <= 0) return;  // the service may close on us; the caller looks at what came back
    sent += static_cast<std::size_t>(n);
  }
}

// Appends whatever arrives until the deadline, a poll timeout, the peer closing (recv answers 0)
// or an error; with "Connection: close" the close marks the end of the answer.
std::string RawConnection::receive_all(std::chrono::milliseconds timeout) {
  std::string data;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[65536];
    const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

// True once a read finds the peer closed or failing before the timeout; any bytes that still
// arrive are read and thrown away, and polling goes on in 50 ms steps.
bool RawConnection::closed_within(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) {
      char buffer[4096];
      const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return true;
    }
  }
  return false;
}

namespace {

// A reply without a blank line ending the head comes back as a default HttpAnswer.
HttpAnswer parse_answer(const std::string& raw) {
  HttpAnswer answer;
  const auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) return answer;
  std::istringstream head(raw.substr(0, head_end));
  std::string line;
  std::getline(head, line);
  // In "HTTP/1.1 200 OK" the code sits at characters 9 to 11; a shorter first line leaves the
  // status at its default.
  if (line.size() >= 12) answer.status = std::stoi(line.substr(9, 3));
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    // Names are lower-cased, so header() lookups must use lower case; a repeated header keeps its
    // last value.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    answer.headers[name] = value;
  }
  answer.body = raw.substr(head_end + 4);
  const auto length = answer.header("content-length");
  // The body is cut to Content-Length when that header is present, dropping anything read past it.
  if (!length.empty()) answer.body.resize(std::min(answer.body.size(), std::stoul(length)));
  return answer;
}

}  // namespace

HttpAnswer http_request(std::uint16_t port, const std::string& method, const std::string& target,
                        const std::vector<std::string>& extra, const std::string& body) {
  std::string request = method + " " + target + " HTTP/1.1\r\n";
  bool has_host = false;
  for (const auto& line : extra) {
    // A Host line among the caller's lines replaces the default one; a POST gets a Content-Length
    // even when its body is empty.
    if (line.rfind("Host:", 0) == 0) has_host = true;
    request += line + "\r\n";
  }
  if (!has_host) request += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (!body.empty() || method == "POST")
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "Connection: close\r\n\r\n" + body;
  RawConnection connection(port);
  connection.send(request);
  return parse_answer(connection.receive_all(std::chrono::seconds(10)));
}

// Collects the code of every "HTTP/1.1 NNN " status line in order, for example from several
// answers sent over one connection.
std::vector<int> statuses_in(const std::string& stream) {
  std::vector<int> statuses;
  const std::regex status_line(R"(HTTP/1\.1 ([0-9]{3}) )");
  for (std::sregex_iterator it(stream.begin(), stream.end(), status_line), end; it != end; ++it) {
    statuses.push_back(std::stoi((*it)[1]));
  }
  return statuses;
}

}  // namespace kestrilo::online::testing
