// Outgoing mail: one message file per mail in an outbox folder (the default, and how a local
// user reads the codes), or SMTP through libcurl.
#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "accounts/log_sink.hpp"

namespace kestrilo::accounts {

struct MailMessage {
  std::string to;
  std::string subject;
  std::string text;
};

class Mailer {
 public:
  virtual ~Mailer() = default;
  // Hands the message on; throws when it cannot even be accepted.
  virtual void send(const MailMessage& message) = 0;
  // Does the work of sending `message` and delivers nothing, failing where sending would: a
  // request that mails nobody takes as long as one that mails someone.
  virtual void rehearse(const MailMessage& message) = 0;
};

// The whole RFC 5322 text of a message.
std::string format_message(const std::string& from, const MailMessage& message,
                           std::int64_t unix_time);

class OutboxMailer final : public Mailer {
 public:
  // Creates the folder with mode 0700 when it is missing.
  OutboxMailer(std::filesystem::path folder, std::string from, LogSink log);
  // The message file is complete under its final name when this returns.
  void send(const MailMessage& message) override;
  // Writes the file and removes it instead of naming it.
  void rehearse(const MailMessage& message) override;

 private:
  void write(const MailMessage& message, bool keep);

  std::filesystem::path folder_;
  std::string from_;
  LogSink log_;
};

struct SmtpConfig {
  std::string url;  // "smtp://host:587" (STARTTLS) or "smtps://host:465"
  std::string username;
  std::string password;
  std::string from;         // the envelope and header sender address
  bool require_tls = true;  // refuse to send over a connection that TLS does not protect
  long timeout_seconds = 30;
};

// Sends from a worker thread of its own, so that no request waits for the mail server.
class SmtpMailer final : public Mailer {
 public:
  SmtpMailer(SmtpConfig config, LogSink log);
  ~SmtpMailer() override;
  void send(const MailMessage& message) override;
  // Formats the message as send does and queues nothing.
  void rehearse(const MailMessage& message) override;

 private:
  void run();
  void deliver(const MailMessage& message);

  SmtpConfig config_;
  LogSink log_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<MailMessage> queue_;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace kestrilo::accounts
