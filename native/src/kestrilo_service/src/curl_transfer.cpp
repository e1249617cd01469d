#include "curl_transfer.hpp"

#include "answer_decoding.hpp"
#include "local_faults.hpp"
#include "open_file_limit.hpp"

#include <curl/options.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>

namespace kestrilo {
namespace {

// A header value cannot hold control characters other than tab.
bool is_header_safe(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7f;
  });
}

bool is_os_shortage(long os_errno) {
  switch (os_errno) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EADDRNOTAVAIL:
    case EAGAIN:
      return true;
    default:
      return false;
  }
}

// Sets the options of one handle in turn; after the first that libcurl refuses, sets no more
// and keeps that one's code.
class EasyOptions {
 public:
  explicit EasyOptions(CURL* easy) : easy_(easy) {}

  template <typename T>
  EasyOptions& set(CURLoption option, T value) {
    if (code_ == CURLE_OK) {
      code_ = curl_easy_setopt(easy_, option, value);
      if (code_ != CURLE_OK) refused_ = option;
    }
    return *this;
  }

  // The outcome of the query so far: a refusal is noted as a local fault; it fails the query,
  // or has it retried when memory ran out.
  TransferOutcome outcome() const {
    if (code_ == CURLE_OK) return TransferOutcome::kAnswered;
    const curl_easyoption* known = curl_easy_option_by_id(refused_);
    note_local_fault(std::string("curl_easy_setopt(CURLOPT_") + (known ? known->name : "?") + ")",
                     "CURLcode " + std::to_string(code_), curl_easy_strerror(code_));
    return code_ == CURLE_OUT_OF_MEMORY ? TransferOutcome::kLocalShortage
                                        : TransferOutcome::kFailed;
  }

 private:
  CURL* easy_;
  CURLcode code_ = CURLE_OK;
  CURLoption refused_{};
};

// libcurl's smallest receive buffer: an answer is a few hundred bytes, and with thousands of
// queries in flight every page a buffer touches is memory the machine must fault in.
constexpr long kReceiveBufferSize = 1024;
// libcurl's smallest send buffer. It takes one for every tunnel through a proxy (an HTTPS query
// through an HTTP proxy, a CONNECT of a few hundred bytes), 64 KiB unless told otherwise.
constexpr long kSendBufferSize = 16 * 1024;

}  // namespace

namespace {

// Whether this libcurl has a CA bundle file of its own to verify against.
bool has_default_ca_bundle = false;

}  // namespace

void ensure_curl_ready() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    raise_open_file_limit();
    if (CURL* probe = curl_easy_init()) {
      char* bundle = nullptr;
      has_default_ca_bundle =
          curl_easy_getinfo(probe, CURLINFO_CAINFO, &bundle) == CURLE_OK && bundle != nullptr;
      curl_easy_cleanup(probe);
    }
  });
}

int descriptor_cost(const QueryPlan& plan, bool names_given) {
  return names_given || plan.names.empty() ? 1 : 3;
}

CurlTransfer* CurlTransfer::of(CURL* easy) {
  char* self = nullptr;
  curl_easy_getinfo(easy, CURLINFO_PRIVATE, &self);
  return reinterpret_cast<CurlTransfer*>(self);
}

curl_slist* token_headers(const std::optional<std::string_view>& token, const QueryTarget& target,
                          bool& unsendable) {
  unsendable = false;
  if (!token || !target.token_allowed()) return nullptr;
  if (!is_header_safe(*token)) {
    unsendable = true;
    return nullptr;
  }
  return curl_slist_append(nullptr, ("Authorization: Bearer " + std::string(*token)).c_str());
}

CurlTransfer::~CurlTransfer() {
  if (easy_) curl_easy_cleanup(easy_);
  if (names_) curl_share_cleanup(names_);
  if (resolve_) curl_slist_free_all(resolve_);
}

TransferOutcome CurlTransfer::prepare(const QueryPlan& plan, const QueryOptions& options,
                                      std::chrono::milliseconds time_left, curl_slist* headers,
                                      const std::vector<std::string>& addresses) {
  if (!plan.sendable) return TransferOutcome::kFailed;
  easy_ = curl_easy_init();
  if (easy_ == nullptr) return TransferOutcome::kLocalShortage;
  EasyOptions handle(easy_);

  if (!addresses.empty()) {
    // Names looked up already go to libcurl as its cache entries, in a cache of this transfer's
    // own so that they end with it. The URL and so the Host header and the TLS name stay.
    for (const std::string& line : addresses) {
      curl_slist* list = curl_slist_append(resolve_, line.c_str());
      if (list == nullptr) return TransferOutcome::kLocalShortage;
      resolve_ = list;
    }
    names_ = curl_share_init();
    if (names_ == nullptr) return TransferOutcome::kLocalShortage;
    if (const CURLSHcode code = curl_share_setopt(names_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        code != CURLSHE_OK) {
      note_local_fault("curl_share_setopt(CURLSHOPT_SHARE)", "CURLSHcode " + std::to_string(code),
                       curl_share_strerror(code));
      return code == CURLSHE_NOMEM ? TransferOutcome::kLocalShortage : TransferOutcome::kFailed;
    }
    handle.set(CURLOPT_SHARE, names_).set(CURLOPT_RESOLVE, resolve_);
  }

  const long timeout_ms = static_cast<long>(std::max<std::int64_t>(1, time_left.count()));
  handle.set(CURLOPT_URL, plan.url.c_str())
      .set(CURLOPT_PROTOCOLS_STR, "http,https")
      .set(CURLOPT_PRIVATE, this)
      .set(CURLOPT_NOSIGNAL, 1L)
      .set(CURLOPT_TIMEOUT_MS, timeout_ms)
      // No connection of this query is shared with any other.
      .set(CURLOPT_FRESH_CONNECT, 1L)
      .set(CURLOPT_FORBID_REUSE, 1L)
      // Every host name is new; a cache would only be pruned on each lookup.
      .set(CURLOPT_DNS_CACHE_TIMEOUT, 0L)
      .set(CURLOPT_SSL_VERIFYPEER, 1L)
      .set(CURLOPT_SSL_VERIFYHOST, 2L)
      .set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L)
      .set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L)
      .set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(IP_ANSWER_LIMIT))
      .set(CURLOPT_BUFFERSIZE, kReceiveBufferSize)
      .set(CURLOPT_UPLOAD_BUFFERSIZE, kSendBufferSize)
      .set(CURLOPT_WRITEFUNCTION, &CurlTransfer::on_body)
      .set(CURLOPT_WRITEDATA, this)
      .set(CURLOPT_OPENSOCKETFUNCTION, &CurlTransfer::on_open_socket)
      .set(CURLOPT_OPENSOCKETDATA, this)
      .set(CURLOPT_ERRORBUFFER, error_text_);
  if (headers) handle.set(CURLOPT_HTTPHEADER, headers);
  if (!options.ca_bundle.empty()) {
    handle.set(CURLOPT_CAINFO, options.ca_bundle.c_str())
        .set(CURLOPT_PROXY_CAINFO, options.ca_bundle.c_str());
  }
  if (!options.ca_bundle.empty() || has_default_ca_bundle) {
    // Certificates from one bundle file only: libcurl then loads them once per multi handle
    // and keeps them, where a certificate folder beside the file (as this libcurl's default)
    // has them read again for every TLS connection. The bundle holds the same certificates.
    handle.set(CURLOPT_CAPATH, static_cast<char*>(nullptr))
        .set(CURLOPT_PROXY_CAPATH, static_cast<char*>(nullptr));
  }
  if (!plan.proxy.empty()) {
    // An explicit proxy, and no environment variable may route around it.
    handle.set(CURLOPT_PROXY, plan.proxy.c_str()).set(CURLOPT_NOPROXY, "");
    if (plan.proxy_user) {
      handle.set(CURLOPT_PROXYUSERNAME, plan.proxy_user->c_str())
          .set(CURLOPT_PROXYPASSWORD, plan.proxy_password->c_str());
    }
  }
  return handle.outcome();
}

std::size_t CurlTransfer::on_body(char* data, std::size_t size, std::size_t count, void* self) {
  auto* transfer = static_cast<CurlTransfer*>(self);
  const std::size_t bytes = size * count;
  if (transfer->body_.empty()) {
    long status = 0;
    curl_easy_getinfo(transfer->easy_, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
      transfer->rejected_status_ = true;
      return 0;  // the body of a non-2xx answer is not read
    }
  }
  if (transfer->body_.size() + bytes > IP_ANSWER_LIMIT) {
    transfer->too_large_ = true;
    return 0;
  }
  transfer->body_.append(data, bytes);
  return bytes;
}

curl_socket_t CurlTransfer::on_open_socket(void* self, curlsocktype, curl_sockaddr* address) {
  const int fd = socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0 && is_os_shortage(errno)) static_cast<CurlTransfer*>(self)->socket_shortage_ = true;
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

TransferOutcome CurlTransfer::finish(CURLcode result) {
  if (socket_shortage_ || failed_locally_) return TransferOutcome::kLocalShortage;
  switch (result) {
    case CURLE_OK: {
      long status = 0;
      curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
      return status >= 200 && status <= 299 ? TransferOutcome::kAnswered : TransferOutcome::kFailed;
    }
    case CURLE_OUT_OF_MEMORY:
      return TransferOutcome::kLocalShortage;
    case CURLE_COULDNT_CONNECT: {
      // No free local port or no buffer space is this machine's shortage, not the proxy's.
      long os_errno = 0;
      curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &os_errno);
      return is_os_shortage(os_errno) ? TransferOutcome::kLocalShortage : TransferOutcome::kFailed;
    }
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      // The threaded resolver says so when it cannot start its thread.
      return std::strstr(error_text_, "thread failed to start") != nullptr
                 ? TransferOutcome::kLocalShortage
                 : TransferOutcome::kFailed;
    default:
      return TransferOutcome::kFailed;
  }
}

IpInfo CurlTransfer::answer() const {
  const char* content_type = nullptr;
  curl_easy_getinfo(easy_, CURLINFO_CONTENT_TYPE, &content_type);
  return ip_info_from_text(decode_body(body_, content_type ? content_type : ""));
}

}  // namespace kestrilo
