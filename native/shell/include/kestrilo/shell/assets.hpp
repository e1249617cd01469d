#pragma once
// The embedded front end: a compile-time table of Brotli-compressed files, looked up through a
// perfect hash (no allocation, no search), and the rules by which the local origin serves it.

#include <string>
#include <string_view>

#include "kestrilo/formats/asset_table.hpp"
#include "kestrilo/shell/result.hpp"
#include "kestrilo/shell/window_backend.hpp"

namespace kestrilo::shell {

// The table of embedded files, as the asset embedder generates it.
using formats::EmbeddedAssets;
using formats::EmbeddedFile;

// Decompresses one file.
Result<std::string> decompress(const EmbeddedFile& file);

// Serves a request path of the local origin: one trailing "/" removed, percent-decoded (invalid
// sequences replaced), "" -> "/index.html"; then the path, path + ".html", path + "/index.html",
// and finally the page frame "/index.html"; status 200 with the file's MIME type. Query and
// fragment are ignored. No content-security-policy header is ever added.
AssetResponse serve_asset(const EmbeddedAssets& assets, std::string_view request_path);

// Steps of serve_asset, exposed for tests.
std::string normalize_asset_path(std::string_view request_path);
std::string_view mime_type_for(std::string_view path) noexcept;

}  // namespace kestrilo::shell
