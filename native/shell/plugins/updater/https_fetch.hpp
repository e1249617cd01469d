#pragma once
// One bounded HTTPS GET for the updater, on libcurl: https only (redirects too), the peer's
// certificate chain and host name always verified, size and time limited.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace kestrilo::updater {

struct FetchOptions {
  std::string accept;      // the "Accept" header
  std::string user_agent;  // the "User-Agent" header
  std::string ca_bundle;   // trusted certificates (PEM file); empty: the system's store
  std::size_t max_bytes = 1 << 20;
  std::chrono::seconds total_timeout{30};
  std::chrono::seconds connect_timeout{15};
  // A transfer slower than one byte per second for this long is given up.
  std::chrono::seconds stall_timeout{30};
};

// Told as a 2xx answer's body arrives: once its length (when the answer gives one) before the
// first piece, then every piece.
struct FetchProgress {
  std::function<void(std::optional<std::uint64_t> content_length)> started;
  std::function<void(std::size_t chunk_length)> chunk;
};

struct FetchResponse {
  long status = 0;
  std::string body;  // empty for any status but 2xx
};

// Throws UpdateError when the address is not https, the peer cannot be reached or verified,
// a limit is crossed, or (with `progress`) the answer's status is not 2xx.
FetchResponse https_get(const std::string& url, const FetchOptions& options,
                        const FetchProgress* progress = nullptr);

}  // namespace kestrilo::updater
