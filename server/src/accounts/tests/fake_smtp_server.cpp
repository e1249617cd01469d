/*
 * This is a small SMTP responder on a loopback port that the kernel chooses, run on a background
 * thread started by the constructor. It serves one connection at a time. serve waits on the
 * listener in 100 ms polls, so it notices when the destructor shuts down and closes the socket,
 * and it hands each accepted client to converse. converse answers every command with a fixed
 * reply, collects MAIL FROM, RCPT TO and the DATA lines into one ReceivedMail, and appends it to
 * mails_ under the mutex when the data ends. wait_for polls that list from the test thread.
 */
#include "fake_smtp_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace kestrilo::accounts::testing {
namespace {

bool send_line(int fd, const std::string& line) {
  const std::string text = line + "\r\n";
  // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
  // would end the test process. A short send counts as failure.
  return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// Reads one CRLF-terminated line; false at the end of the stream.
bool read_line(int fd, std::string& buffer, std::string& line) {
  for (;;) {
    const auto end = buffer.find("\r\n");
    if (end != std::string::npos) {
      line = buffer.substr(0, end);
      // Bytes after the line stay in buffer for the next call. A client may send several commands,
      // or a whole message body, in one packet.
      buffer.erase(0, end + 2);
      return true;
    }
    char chunk[1024];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace

FakeSmtpServer::FakeSmtpServer() {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed address has port 0, so bind takes any free port, and getsockname reads back the
  // port it got.
  socklen_t length = sizeof address;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 8) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot listen for SMTP on loopback");
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

FakeSmtpServer::~FakeSmtpServer() {
  ::shutdown(listener_, SHUT_RDWR);
  ::close(listener_);
  thread_.join();
}

void FakeSmtpServer::serve() {
  for (;;) {
    pollfd waiting{listener_, POLLIN, 0};
    if (::poll(&waiting, 1, 100) < 0 || (waiting.revents & (POLLERR | POLLHUP | POLLNVAL))) return;
    if (!(waiting.revents & POLLIN)) continue;
    const int client = ::accept(listener_, nullptr, nullptr);
    if (client < 0) return;
    converse(client);
    ::close(client);
  }
}

void FakeSmtpServer::converse(int client) {
  std::string buffer, line;
  ReceivedMail mail;
  if (!send_line(client, "220 fake.smtp ESMTP")) return;
  while (read_line(client, buffer, line)) {
    // substr(0, 4) of a shorter line is the whole line. Commands are matched on their first four
    // characters, so "EHLO host" counts as EHLO.
    const std::string verb = line.substr(0, 4);
    if (verb == "EHLO" || verb == "HELO") {
      send_line(client, "250 fake.smtp");
    } else if (line.starts_with("MAIL FROM:")) {
      mail.sender = line.substr(10);
      send_line(client, "250 OK");
    } else if (line.starts_with("RCPT TO:")) {
      mail.recipients.push_back(line.substr(8));
      send_line(client, "250 OK");
    } else if (verb == "DATA") {
      send_line(client, "354 go ahead");
      while (read_line(client, buffer, line) && line != ".") mail.data += line + "\r\n";
      {
        std::lock_guard lock(mutex_);
        mails_.push_back(mail);
      }
      // Clearing the mail lets a second message on the same connection start empty.
      mail = {};
      send_line(client, "250 queued");
    } else if (verb == "QUIT") {
      send_line(client, "221 bye");
      return;
    } else {
      send_line(client, "250 OK");
    }
  }
}

std::vector<ReceivedMail> FakeSmtpServer::wait_for(std::size_t count) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      // A copy of whatever has arrived is returned. After the deadline it may hold fewer than
      // count messages, so callers must check the size.
      if (mails_.size() >= count || std::chrono::steady_clock::now() > deadline) return mails_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace kestrilo::accounts::testing
