#include "curl_transfer.hpp"

#include "answer_decoding.hpp"
#include "open_file_limit.hpp"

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

constexpr std::array<std::string_view, 6> kProxySchemes = {"http",    "https",  "socks4",
                                                           "socks4a", "socks5", "socks5h"};

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool is_ip_literal(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

bool is_loopback_host(std::string host) {
  host = lower(host);
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host == "localhost" || (host.size() > 10 && host.ends_with(".localhost"))) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

// A header value cannot hold control characters other than tab.
bool is_header_safe(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7f;
  });
}

struct UrlParts {
  std::string scheme;
  std::string host;
  int port = 0;
};

// Parses an absolute URL the way libcurl will; no scheme is guessed for a relative one.
std::optional<UrlParts> parse_url(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  UrlParts parts;
  std::string port;
  for (auto [part, out] :
       {std::pair{CURLUPART_SCHEME, &parts.scheme}, std::pair{CURLUPART_HOST, &parts.host},
        std::pair{CURLUPART_PORT, &port}}) {
    char* text = nullptr;
    const unsigned flags = part == CURLUPART_PORT ? CURLU_DEFAULT_PORT : 0;
    if (curl_url_get(handle.get(), part, &text, flags) != CURLUE_OK) return std::nullopt;
    *out = text;
    curl_free(text);
  }
  parts.port = std::stoi(port);
  return parts;
}

// A proxy URL read by the ordinary URL rules: the authority ends at the first '/', '?', '#' or
// '\'; within it the credentials run to the last '@' and split at their first ':'. libcurl's
// own parser stops the credentials at the first '@', so the parts go to it one by one, still
// percent-encoded as written: libcurl decodes CURLOPT_PROXYUSERNAME and CURLOPT_PROXYPASSWORD
// itself, and the URL rules decode them once.
struct ProxyParts {
  std::string address;  // scheme "://" host ":" port
  std::optional<std::string> user;
  std::optional<std::string> password;
};

ProxyParts split_proxy_url(std::string_view url) {
  ProxyParts parts;
  const std::size_t scheme_end = url.find("://");
  const std::size_t authority_begin = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const std::size_t authority_end = url.find_first_of("/?#\\", authority_begin);
  const std::string_view authority = url.substr(
      authority_begin, authority_end == std::string_view::npos ? std::string_view::npos
                                                               : authority_end - authority_begin);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) {
    parts.address = std::string(url);
    return parts;
  }
  const std::string_view userinfo = authority.substr(0, at);
  const std::size_t colon = userinfo.find(':');
  parts.user = std::string(userinfo.substr(0, colon));
  parts.password =
      colon == std::string_view::npos ? std::string() : std::string(userinfo.substr(colon + 1));
  parts.address = std::string(url.substr(0, authority_begin));
  parts.address.append(url.substr(authority_begin + at + 1));
  return parts;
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

template <typename T>
bool set(CURL* easy, CURLoption option, T value) {
  return curl_easy_setopt(easy, option, value) == CURLE_OK;
}

// libcurl's smallest receive buffer: an answer is a few hundred bytes, and with thousands of
// queries in flight every page a buffer touches is memory the machine must fault in.
constexpr long kReceiveBufferSize = 1024;

}  // namespace

bool may_send_token(const std::string& url) {
  const auto parts = parse_url(url);
  return parts &&
         (parts->scheme == "https" || (parts->scheme == "http" && is_loopback_host(parts->host)));
}

void ensure_curl_ready() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    raise_open_file_limit();
  });
}

std::vector<LocalName> CurlTransfer::local_names(const IpQuery& query) {
  std::vector<LocalName> names;
  const auto target = parse_url(build_ip_query_url(query.api_base, query.session_id));
  bool target_here = !query.proxy;
  if (query.proxy) {
    const std::string scheme = lower(query.proxy->type);
    target_here = scheme == "socks4" || scheme == "socks5";
    const std::string& port = query.proxy->port;
    if (!is_ip_literal(query.proxy->host) && !port.empty() && port.size() <= 5 &&
        std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      names.push_back(LocalName{query.proxy->host, std::stoi(port)});
    }
  }
  if (target_here && target && !target->host.empty() && !is_ip_literal(target->host)) {
    names.push_back(LocalName{target->host, target->port});
  }
  return names;
}

int CurlTransfer::descriptor_cost_of(const IpQuery& query, bool names_given) {
  return names_given || local_names(query).empty() ? 1 : 3;
}

CurlTransfer::~CurlTransfer() {
  if (easy_) curl_easy_cleanup(easy_);
  if (names_) curl_share_cleanup(names_);
  if (resolve_) curl_slist_free_all(resolve_);
  if (headers_) curl_slist_free_all(headers_);
}

TransferOutcome CurlTransfer::prepare(const IpQuery& query, const QueryOptions& options,
                                      std::chrono::milliseconds time_left,
                                      const std::vector<std::string>& addresses) {
  const std::string url = build_ip_query_url(query.api_base, query.session_id);
  const auto target = parse_url(url);
  if (!target) return TransferOutcome::kFailed;

  std::string proxy_url;
  if (query.proxy) {
    const std::string scheme = lower(query.proxy->type);
    if (std::find(kProxySchemes.begin(), kProxySchemes.end(), scheme) == kProxySchemes.end()) {
      return TransferOutcome::kFailed;
    }
    proxy_url = build_proxy_url(*query.proxy);
  }

  if (query.token && may_send_token(url)) {
    if (!is_header_safe(*query.token)) return TransferOutcome::kFailed;
    curl_slist* list =
        curl_slist_append(nullptr, ("Authorization: Bearer " + std::string(*query.token)).c_str());
    if (list == nullptr) return TransferOutcome::kLocalShortage;
    headers_ = list;
  }

  easy_ = curl_easy_init();
  if (easy_ == nullptr) return TransferOutcome::kLocalShortage;

  if (!addresses.empty()) {
    // Names looked up already go to libcurl as its cache entries, in a cache of this transfer's
    // own so that they end with it. The URL and so the Host header and the TLS name stay.
    for (const std::string& line : addresses) {
      curl_slist* list = curl_slist_append(resolve_, line.c_str());
      if (list == nullptr) return TransferOutcome::kLocalShortage;
      resolve_ = list;
    }
    names_ = curl_share_init();
    if (names_ == nullptr ||
        curl_share_setopt(names_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK ||
        !set(easy_, CURLOPT_SHARE, names_) || !set(easy_, CURLOPT_RESOLVE, resolve_)) {
      return TransferOutcome::kLocalShortage;
    }
  }

  const long timeout_ms = static_cast<long>(std::max<std::int64_t>(1, time_left.count()));
  bool ok =
      set(easy_, CURLOPT_URL, url.c_str()) && set(easy_, CURLOPT_PROTOCOLS_STR, "http,https") &&
      set(easy_, CURLOPT_PRIVATE, this) && set(easy_, CURLOPT_NOSIGNAL, 1L) &&
      set(easy_, CURLOPT_TIMEOUT_MS, timeout_ms) &&
      // No connection of this query is shared with any other.
      set(easy_, CURLOPT_FRESH_CONNECT, 1L) && set(easy_, CURLOPT_FORBID_REUSE, 1L) &&
      // Every host name is new; a cache would only be pruned on each lookup.
      set(easy_, CURLOPT_DNS_CACHE_TIMEOUT, 0L) && set(easy_, CURLOPT_SSL_VERIFYPEER, 1L) &&
      set(easy_, CURLOPT_SSL_VERIFYHOST, 2L) && set(easy_, CURLOPT_PROXY_SSL_VERIFYPEER, 1L) &&
      set(easy_, CURLOPT_PROXY_SSL_VERIFYHOST, 2L) &&
      set(easy_, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(IP_ANSWER_LIMIT)) &&
      set(easy_, CURLOPT_BUFFERSIZE, kReceiveBufferSize) &&
      set(easy_, CURLOPT_WRITEFUNCTION, &CurlTransfer::on_body) &&
      set(easy_, CURLOPT_WRITEDATA, this) &&
      set(easy_, CURLOPT_OPENSOCKETFUNCTION, &CurlTransfer::on_open_socket) &&
      set(easy_, CURLOPT_OPENSOCKETDATA, this) && set(easy_, CURLOPT_ERRORBUFFER, error_text_);
  if (ok && headers_) ok = set(easy_, CURLOPT_HTTPHEADER, headers_);
  if (ok && !options.ca_bundle.empty()) {
    ok = set(easy_, CURLOPT_CAINFO, options.ca_bundle.c_str()) &&
         set(easy_, CURLOPT_PROXY_CAINFO, options.ca_bundle.c_str());
  }
  if (ok && query.proxy) {
    // An explicit proxy, and no environment variable may route around it.
    const ProxyParts proxy = split_proxy_url(proxy_url);
    ok = set(easy_, CURLOPT_PROXY, proxy.address.c_str()) && set(easy_, CURLOPT_NOPROXY, "");
    if (ok && proxy.user) {
      ok = set(easy_, CURLOPT_PROXYUSERNAME, proxy.user->c_str()) &&
           set(easy_, CURLOPT_PROXYPASSWORD, proxy.password->c_str());
    }
  }
  return ok ? TransferOutcome::kAnswered : TransferOutcome::kFailed;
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
  if (socket_shortage_) return TransferOutcome::kLocalShortage;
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
