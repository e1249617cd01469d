#pragma once

// One IP-information query as a libcurl easy handle. Private to the engine: curl.h stays out
// of the public headers.

#include "kestrilo/checking/ip_info.hpp"
#include "query_plan.hpp"

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace kestrilo {

// What became of a transfer, and what to do next with its query.
enum class TransferOutcome {
  kAnswered,       // a 2xx answer was read to its end
  kFailed,         // the query failed: its answer is an error
  kLocalShortage,  // this machine ran out of descriptors, ports, threads or memory: retry later
};

// Descriptors that a query may hold at once: its socket, plus libcurl's resolver's socket pair
// when it has to resolve a host name itself (none were given).
int descriptor_cost(const QueryPlan& plan, bool names_given);

// One query's transfer, with an easy handle of its own made for it and cleaned up with it:
// nothing of one query's handle (its options, its buffers, the state a refused transfer leaves
// behind) can reach another query.
class CurlTransfer {
 public:
  // Query `index`, which holds `descriptor_cost` descriptors while it runs.
  CurlTransfer(std::size_t index, int descriptor_cost) : index_(index), cost_(descriptor_cost) {}
  ~CurlTransfer();
  CurlTransfer(const CurlTransfer&) = delete;
  CurlTransfer& operator=(const CurlTransfer&) = delete;

  // Builds the easy handle for `plan`, with `time_left` as its time limit, `headers` (owned by
  // the caller, alive until the transfer ends) and `addresses` ("host:port:address,...") for
  // the names this machine would otherwise resolve itself. kFailed when the query cannot be
  // sent at all, kLocalShortage when memory ran out; kAnswered means ready to start. An option
  // libcurl refuses is noted as a local fault (local_faults.hpp). The handle's CURLOPT_PRIVATE
  // is this transfer. Once only.
  TransferOutcome prepare(const QueryPlan& plan, const QueryOptions& options,
                          std::chrono::milliseconds time_left, curl_slist* headers,
                          const std::vector<std::string>& addresses = {});

  // Maps the transfer's end to an outcome; the one place where CURLcode values are read.
  TransferOutcome finish(CURLcode result);

  // This machine failed the transfer (its socket could not be watched): it ends as
  // kLocalShortage, whatever libcurl says.
  void fail_locally() { failed_locally_ = true; }
  bool failed_locally() const { return failed_locally_; }

  // The answer of a transfer that finish() called kAnswered.
  IpInfo answer() const;

  CURL* easy() const { return easy_; }
  std::size_t index() const { return index_; }
  int descriptor_cost() const { return cost_; }

  // Where the loop keeps the transfer while it runs.
  std::uint32_t shard = 0;
  std::size_t slot = 0;

  // The transfer that prepare() made `easy` for.
  static CurlTransfer* of(CURL* easy);

 private:
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self);
  static curl_socket_t on_open_socket(void* self, curlsocktype purpose, curl_sockaddr* address);

  std::size_t index_ = 0;
  int cost_ = 0;
  CURL* easy_ = nullptr;
  CURLSH* names_ = nullptr;
  curl_slist* resolve_ = nullptr;
  std::string body_;
  bool rejected_status_ = false;
  bool too_large_ = false;
  bool socket_shortage_ = false;
  bool failed_locally_ = false;
  char error_text_[CURL_ERROR_SIZE] = {};
};

// The header list that carries the access token to every query of a check, or nullptr when
// none goes: no token, or a target the token must not be sent to. `unsendable` is set when
// the token cannot be a header value (a control character other than tab): every query then
// fails. The caller frees the list with curl_slist_free_all.
curl_slist* token_headers(const std::optional<std::string_view>& token, const QueryTarget& target,
                          bool& unsendable);

// curl_global_init once per process, and the open-file limit raised to its hard limit.
void ensure_curl_ready();

}  // namespace kestrilo
