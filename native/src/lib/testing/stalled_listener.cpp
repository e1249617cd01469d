/*
 * Opens a loopback TCP socket on a port the kernel picks, then listens and never accepts, so
 * clients connect and then wait. close, or destruction, ends it.
 */
#include "stalled_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kestrilo::test {

StalledListener::StalledListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port zero in the zeroed address lets bind pick a free port, which getsockname then reads back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The kernel completes the handshakes of up to the backlog's connections; nothing reads them.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd_, 256) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // errno is read before close, which could change it.
    const std::string reason = std::strerror(errno);
    close();
    throw std::runtime_error("no stalled listener: " + reason);
  }
  port_ = ntohs(addr.sin_port);
}

StalledListener::~StalledListener() { close(); }

std::string StalledListener::address() const { return "127.0.0.1:" + std::to_string(port_); }

void StalledListener::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace kestrilo::test
