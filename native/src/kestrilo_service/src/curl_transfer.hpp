#pragma once

// One IP-information query as a libcurl easy handle. Private to the engine: curl.h stays out
// of the public headers.

#include "kestrilo_service/ip_info.hpp"

#include <curl/curl.h>

#include <chrono>
#include <string>
#include <vector>

namespace kestrilo {

// What became of a transfer, and what to do next with its query.
enum class TransferOutcome {
  kAnswered,       // a 2xx answer was read to its end
  kFailed,         // the query failed: its answer is an error
  kLocalShortage,  // this machine ran out of descriptors, ports, threads or memory: retry later
};

// A host name and port that this machine resolves for a query.
struct LocalName {
  std::string host;
  int port = 0;
};

class CurlTransfer {
 public:
  CurlTransfer(std::size_t index, int descriptor_cost) : index_(index), cost_(descriptor_cost) {}
  ~CurlTransfer();
  CurlTransfer(const CurlTransfer&) = delete;
  CurlTransfer& operator=(const CurlTransfer&) = delete;

  // Builds the easy handle, with `time_left` as its time limit and `addresses` ("host:port:
  // address,...") for the names this machine would otherwise resolve itself. kFailed when the
  // query cannot be sent at all (URL, token or proxy rejected), kLocalShortage when no handle
  // could be made; kAnswered means ready to start.
  TransferOutcome prepare(const IpQuery& query, const QueryOptions& options,
                          std::chrono::milliseconds time_left,
                          const std::vector<std::string>& addresses = {});

  // Maps the transfer's end to an outcome; the one place where CURLcode values are read.
  TransferOutcome finish(CURLcode result);

  // The answer of a transfer that finish() called kAnswered.
  IpInfo answer() const;

  CURL* easy() const { return easy_; }
  std::size_t index() const { return index_; }
  int descriptor_cost() const { return cost_; }

  // The names this machine resolves for a query: a proxy's host name, and the endpoint's for
  // the direct query and for socks4 and socks5 proxies.
  static std::vector<LocalName> local_names(const IpQuery& query);

  // Descriptors that a query may hold at once: its socket, plus libcurl's resolver's socket
  // pair when it has to resolve a host name itself (none were given).
  static int descriptor_cost_of(const IpQuery& query, bool names_given);

 private:
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self);
  static curl_socket_t on_open_socket(void* self, curlsocktype purpose, curl_sockaddr* address);

  std::size_t index_;
  int cost_;
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  CURLSH* names_ = nullptr;
  curl_slist* resolve_ = nullptr;
  std::string body_;
  bool rejected_status_ = false;
  bool too_large_ = false;
  bool socket_shortage_ = false;
  char error_text_[CURL_ERROR_SIZE] = {};
};

// Whether the access token may go with a query to this URL: over https, or over plain http to
// a loopback host only, since plain http shows it to every proxy on the way.
bool may_send_token(const std::string& url);

// curl_global_init once per process, and the open-file limit raised to its hard limit.
void ensure_curl_ready();

}  // namespace kestrilo
