/*
 * Formats plain-text mail as RFC 5322 text and hands it to one of two mailers. OutboxMailer writes
 * each message in the caller's thread to a hidden temporary file, then renames it into place.
 * SmtpMailer queues messages under a mutex, and a worker thread started in its constructor
 * delivers them through libcurl one at a time. The destructor waits until the queue is drained.
 * Both rehearse paths run the same header checks and formatting as send but deliver nothing.
 */
#include "accounts/mailer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include <curl/curl.h>

#include "accounts/secrets.hpp"

namespace kestrilo::accounts {
namespace {

// This caps undelivered SMTP messages; once it is reached, send throws instead of letting the
// queue grow.
constexpr std::size_t kMaxQueuedMails = 1000;

// A CR or LF would end the header line and let the value begin another header, so such values are
// refused.
void require_header_safe(const std::string& value) {
  if (value.find_first_of("\r\n") != std::string::npos) {
    throw std::invalid_argument("a mail header value holds a line break");
  }
}

// The date is always in UTC, e.g. time 0 gives "Thu, 01 Jan 1970 00:00:00 +0000".
std::string rfc5322_date(std::int64_t unix_time) {
  const std::time_t t = static_cast<std::time_t>(unix_time);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[64];
  std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return buffer;
}

std::string address_of(const std::string& from) {
  const auto open = from.find('<');
  const auto close = from.find('>', open == std::string::npos ? 0 : open);
  if (open != std::string::npos && close != std::string::npos) {
    return from.substr(open + 1, close - open - 1);
  }
  return from;
}

// Writes all of `data`; false with errno set when it cannot.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    // A write interrupted by a signal is retried. A write of zero bytes is reported as EIO, so
    // callers always have an errno.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Drops every CR and turns each LF into CRLF, so "a\r\nb\n" and "a\nb\n" both become "a\r\nb\r\n".
std::string crlf_lines(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\r') continue;
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace

std::string format_message(const std::string& from, const MailMessage& message,
                           std::int64_t unix_time) {
  require_header_safe(from);
  require_header_safe(message.to);
  require_header_safe(message.subject);
  // The sender's domain forms the right side of the Message-ID, and a sender without '@' uses
  // "localhost".
  const std::string domain = [&] {
    const std::string address = address_of(from);
    const auto at = address.find('@');
    return at == std::string::npos ? std::string("localhost") : address.substr(at + 1);
  }();
  std::string text;
  text += "From: " + from + "\r\n";
  text += "To: " + message.to + "\r\n";
  text += "Subject: " + message.subject + "\r\n";
  text += "Date: " + rfc5322_date(unix_time) + "\r\n";
  text += "Message-ID: <" + random_id() + "@" + domain + ">\r\n";
  text += "MIME-Version: 1.0\r\n";
  text += "Content-Type: text/plain; charset=utf-8\r\n";
  text += "Content-Transfer-Encoding: 8bit\r\n";
  text += "\r\n";
  text += crlf_lines(message.text);
  if (!text.ends_with("\r\n")) text += "\r\n";
  return text;
}

OutboxMailer::OutboxMailer(std::filesystem::path folder, std::string from, LogSink log)
    : folder_(std::move(folder)), from_(std::move(from)), log_(std::move(log)) {
  std::filesystem::create_directories(folder_);
  std::filesystem::permissions(folder_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
}

void OutboxMailer::send(const MailMessage& message) { write(message, true); }

void OutboxMailer::rehearse(const MailMessage& message) { write(message, false); }

void OutboxMailer::write(const MailMessage& message, bool keep) {
  const std::int64_t now = std::time(nullptr);
  const std::string text = format_message(from_, message, now);
  // The name starts with the Unix time, so names sort roughly by when the mail was written. The 12
  // random characters keep names written in the same second apart.
  const std::string name = std::to_string(now) + "-" + random_id().substr(0, 12) + ".eml";
  const std::filesystem::path partial = folder_ / ("." + name + ".part");
  const std::filesystem::path final_path = folder_ / name;

  // O_EXCL refuses a name that already exists, and mode 0600 lets only the owner read the file.
  const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0)
    throw std::system_error(errno, std::generic_category(), "cannot write " + partial.string());
  bool ok = write_all(fd, text);
  // errno is saved before close, which may overwrite it, so the error reported is the write's.
  int error = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  // The message appears under its final name only once it is complete.
  if (ok && keep && ::rename(partial.c_str(), final_path.c_str()) != 0) {
    ok = false;
    error = errno;
  }
  // After a rehearsal or any failure, no partial file is left behind.
  if (!ok || !keep) ::unlink(partial.c_str());
  if (!ok) {
    throw std::system_error(error, std::generic_category(), "cannot write " + final_path.string());
  }
  if (keep && log_) log_("mail_written", {{"file", final_path.string()}});
}

SmtpMailer::SmtpMailer(SmtpConfig config, LogSink log)
    : config_(std::move(config)), log_(std::move(log)) {
  require_header_safe(config_.from);
  if (!config_.url.starts_with("smtps://") && !config_.url.starts_with("smtp://")) {
    throw std::invalid_argument("the SMTP address must begin with smtp:// or smtps://");
  }
  // The worker starts only after the configuration checks pass, so a constructor that throws
  // leaves no thread running.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  worker_ = std::thread([this] { run(); });
}

SmtpMailer::~SmtpMailer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // run returns only when the queue is empty, so join waits until every queued message has been
  // attempted.
  wake_.notify_all();
  worker_.join();
}

void SmtpMailer::send(const MailMessage& message) {
  require_header_safe(message.to);
  {
    std::lock_guard lock(mutex_);
    if (queue_.size() >= kMaxQueuedMails) throw std::runtime_error("the mail queue is full");
    queue_.push_back(message);
  }
  wake_.notify_one();
}

void SmtpMailer::rehearse(const MailMessage& message) {
  require_header_safe(message.to);
  static_cast<void>(format_message(config_.from, message, std::time(nullptr)));
}

void SmtpMailer::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, with everything sent
    MailMessage message = std::move(queue_.front());
    queue_.pop_front();
    // The lock is released during delivery so that send can keep queueing while a transfer is
    // slow.
    lock.unlock();
    deliver(message);
    lock.lock();
  }
}

void SmtpMailer::deliver(const MailMessage& message) {
  struct Upload {
    std::string text;
    std::size_t offset = 0;
  } upload{format_message(config_.from, message, std::time(nullptr))};
  // libcurl pulls the message through this callback, and returning 0 once offset reaches the end
  // finishes the upload.
  auto read = +[](char* buffer, std::size_t size, std::size_t count, void* data) -> std::size_t {
    auto* up = static_cast<Upload*>(data);
    const std::size_t n = std::min(size * count, up->text.size() - up->offset);
    std::copy_n(up->text.data() + up->offset, n, buffer);
    up->offset += n;
    return n;
  };

  CURL* curl = curl_easy_init();
  if (!curl) {
    if (log_) log_.error("mail_failed", {{"via", "smtp"}, {"error", "cannot create a transfer"}});
    return;
  }
  const std::string sender = "<" + address_of(config_.from) + ">";
  const std::string recipient = "<" + message.to + ">";
  curl_slist* recipients = curl_slist_append(nullptr, recipient.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, config_.url.c_str());
  curl_easy_setopt(curl, CURLOPT_MAIL_FROM, sender.c_str());
  curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, recipients);
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, read);
  curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
  curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, config_.timeout_seconds);
  // This makes libcurl handle timeouts in this worker thread without signals.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  curl_easy_setopt(curl, CURLOPT_USE_SSL, config_.require_tls ? CURLUSESSL_ALL : CURLUSESSL_TRY);
  if (!config_.username.empty()) {
    curl_easy_setopt(curl, CURLOPT_USERNAME, config_.username.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, config_.password.c_str());
  }
  const CURLcode result = curl_easy_perform(curl);
  curl_slist_free_all(recipients);
  curl_easy_cleanup(curl);
  // A failed transfer is only logged; the message is not queued again.
  if (!log_) return;
  if (result == CURLE_OK) {
    log_("mail_sent", {{"via", "smtp"}});
  } else {
    log_.error("mail_failed", {{"via", "smtp"}, {"error", curl_easy_strerror(result)}});
  }
}

}  // namespace kestrilo::accounts
