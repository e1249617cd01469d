// Addresses of the update feed and of its packages: absolute "https" URLs. The updater fetches
// nothing else, and the service publishes no package address that the updater would refuse, so
// both sides use this one rule.
#pragma once

#include <string_view>

namespace kestrilo::formats {

// Whether `text` is an absolute https URL in the syntax of RFC 3986: the scheme "https" (in any
// case), "//", a host, an optional ":" and port from 1 to 65535, then an optional path, query
// and fragment. The host is a name of dot-separated labels of letters, digits, "-" and "_" (a
// trailing dot allowed) or an IPv6 address in brackets. User information ("user@") is refused,
// and so is every character outside the URI syntax (blanks, controls, non-ASCII) and every "%"
// not followed by two hexadecimal digits.
bool is_https_url(std::string_view text);

}  // namespace kestrilo::formats
