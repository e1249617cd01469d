// A minimal SMTP server on a free loopback port that keeps every message it receives.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrilo::accounts::testing {

struct ReceivedMail {
  std::string sender;                   // MAIL FROM
  std::vector<std::string> recipients;  // RCPT TO
  std::string data;                     // the message text
};

class FakeSmtpServer {
 public:
  FakeSmtpServer();
  ~FakeSmtpServer();
  FakeSmtpServer(const FakeSmtpServer&) = delete;
  FakeSmtpServer& operator=(const FakeSmtpServer&) = delete;

  int port() const { return port_; }
  // Waits up to five seconds for at least `count` messages.
  std::vector<ReceivedMail> wait_for(std::size_t count) const;

 private:
  void serve();
  void converse(int client);

  int listener_ = -1;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<ReceivedMail> mails_;
  std::thread thread_;
};

}  // namespace kestrilo::accounts::testing
