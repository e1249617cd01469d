#pragma once
// Addresses as the GTK backend reads them from the web view.

#include <string>
#include <string_view>

namespace kestrilo::shell::gtk {

// "scheme://host[:port]" of an absolute address, scheme and host in lower case and the port
// only when the address names one; empty when the address has no host (about:blank, data:).
// What follows the host (path, query, fragment) is not read: a stray "%" there is no matter.
std::string origin_of(std::string_view uri);

// The path of an absolute address exactly as written (still percent-encoded), with its query;
// the fragment is dropped. "app://localhost/a%20b?x=1#top" -> "/a%20b?x=1"; no path -> "/".
std::string raw_path_of(std::string_view uri);

}  // namespace kestrilo::shell::gtk
