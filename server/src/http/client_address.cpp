/*
 * Resolves who sent a request. It joins every line of the configured forwarding header into one
 * list of hops and walks that list from the right. While the hops stay trusted, each parsed hop
 * replaces the client. The header counts only when the TCP peer itself lies in a trusted network.
 */
#include "http/client_address.hpp"

#include <string_view>

namespace kestrilo::online {

namespace ip = boost::asio::ip;

namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// "203.0.113.7", "[2001:db8::1]:443", "203.0.113.7:8080" or "2001:db8::1".
bool parse_hop(std::string_view entry, ip::address& out) {
  entry = trim(entry);
  if (!entry.empty() && entry.front() == '[') {
    const auto close = entry.find(']');
    if (close == std::string_view::npos) return false;
    entry = entry.substr(1, close - 1);
  } else if (entry.find(':') == entry.rfind(':') && entry.find(':') != std::string_view::npos) {
    entry = entry.substr(0, entry.find(':'));  // IPv4 with a port
  }
  boost::system::error_code ec;
  const auto address = ip::make_address(std::string(entry), ec);
  if (ec) return false;
  out = unmap(address);
  return true;
}

}  // namespace

ClientAddressResolver::ClientAddressResolver(std::vector<IpNetwork> trusted, std::string header)
    : trusted_(std::move(trusted)), header_(std::move(header)) {}

bool ClientAddressResolver::is_trusted(const ip::address& address) const {
  for (const auto& network : trusted_) {
    if (network.contains(address)) return true;
  }
  return false;
}

ClientAddressResolver::Resolved ClientAddressResolver::resolve_chain(
    const HttpRequest& request, const ip::address& peer) const {
  Resolved resolved{unmap(peer), false};
  if (trusted_.empty() || !is_trusted(resolved.client)) return resolved;

  // Every line of the header, in order, as one comma-separated list.
  std::vector<std::string_view> hops;
  const auto [first, last] = request.equal_range(header_);
  for (auto field_it = first; field_it != last; ++field_it) {
    const auto& field = *field_it;
    std::string_view value(field.value().data(), field.value().size());
    std::size_t start = 0;
    // The <= keeps an empty final element, so "a,b," yields three entries. The empty last one is
    // read first, fails to parse and stops the walk, leaving the peer as the client.
    while (start <= value.size()) {
      const auto comma = std::min(value.find(',', start), value.size());
      hops.push_back(value.substr(start, comma - start));
      start = comma + 1;
    }
  }
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
    ip::address hop;
    if (!parse_hop(*it, hop)) break;
    resolved.client = hop;
    if (!is_trusted(hop)) {
      // Set only when an untrusted hop has entries to its left. If every hop is trusted, the walk
      // runs off the left end, this stays false and the leftmost hop is the client.
      resolved.forwarded_from_beyond = std::next(it) != hops.rend();
      break;
    }
  }
  return resolved;
}

}  // namespace kestrilo::online
