#pragma once

#include "kestrilo/checking/proxy_info.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrilo {

// The answer of one IP-information query. Never serialised.
struct IpInfo {
  std::optional<std::string> ip{};
  std::optional<double> score{};
  std::optional<std::string> quality{};
  std::optional<std::string> country{};
  std::optional<std::string> countryCode{};
  std::optional<std::string> city{};
  std::optional<std::string> timezone{};
  bool error = false;

  friend bool operator==(const IpInfo&, const IpInfo&) = default;
};

// Total time limit of one query, from the start of connecting to the end of the body.
inline constexpr std::chrono::milliseconds IP_QUERY_TIMEOUT{30'000};

// An answer body larger than this is an error.
inline constexpr std::size_t IP_ANSWER_LIMIT = 1024 * 1024;

struct QueryOptions {
  std::chrono::milliseconds timeout = IP_QUERY_TIMEOUT;
  // Certificates that TLS peers (the service, https proxies) are verified against instead of
  // the system's store; empty for the system's store. Verification itself is always on.
  std::string ca_bundle{};
};

// One query's inputs, read while the query runs: what the views and the pointer name must
// outlive the call they are passed to. `proxy` is null for the direct query, which follows the
// system's proxy configuration; otherwise only its type, host, port, username and password are
// read.
struct IpQuery {
  std::optional<std::string_view> token{};
  std::string session_id{};
  std::string_view api_base{};
  const ProxyInfo* proxy = nullptr;
};

// The query URL: trailing slashes removed, the session id inserted as the first host label
// after the first "https://", then "/ip#" and the session id.
std::string build_ip_query_url(std::string_view api_base, std::string_view session_id);

// The proxy URL: type "://" [username ":" password "@"] host ":" port, nothing encoded.
std::string build_proxy_url(const ProxyInfo& proxy);

// One query. Blocks the calling thread until it ends; never fails: every fault gives an IpInfo
// with error == true and no data.
IpInfo fetch_ip_info(const std::optional<std::string>& token, std::string_view session_id,
                     std::string_view api_base, const ProxyInfo* proxy,
                     const QueryOptions& options = {});

// Many queries driven by a few event loops, one per core at most (one for every 128 queries),
// each on a thread of its own; the calling thread waits, and runs the one loop itself only
// when no thread can be made. All are in flight at once up to what the machine can hold. A
// query's time limit runs from the start of its own connecting (its name lookups included);
// time spent waiting for room of the engine's own (lookup slots, descriptors) is not part of
// it. Each answer goes to `sink` as soon as its query has ended, exactly once per query: from
// any of the loops' threads, so calls for different queries may come at the same time.
// Returns when every query has been answered.
using IpAnswerSink = std::function<void(std::size_t query, IpInfo answer)>;
void fetch_ip_info_each(const std::vector<IpQuery>& queries, const QueryOptions& options,
                        const IpAnswerSink& sink);

// The same, with the answers in the order of the queries.
std::vector<IpInfo> fetch_ip_info_all(const std::vector<IpQuery>& queries,
                                      const QueryOptions& options = {});

}  // namespace kestrilo
