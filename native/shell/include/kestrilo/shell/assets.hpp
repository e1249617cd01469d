#pragma once
// The embedded front end: a compile-time table of Brotli-compressed files, looked up through a
// perfect hash (no allocation, no search), and the rules by which the local origin serves it.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kestrilo/shell/result.hpp"
#include "kestrilo/shell/window_backend.hpp"

namespace kestrilo::shell {

struct EmbeddedFile {
  std::string_view path;                 // "/index.html", "/assets/logo.svg"
  std::span<const std::uint8_t> brotli;  // the compressed bytes
  std::size_t size = 0;                  // uncompressed size
};

// A view over a generated table. The generator (tools/embed-assets) emits the arrays.
class EmbeddedAssets {
 public:
  constexpr EmbeddedAssets() = default;
  constexpr EmbeddedAssets(std::span<const EmbeddedFile> files,
                           std::span<const std::uint32_t> displacements, std::uint64_t seed,
                           std::span<const std::string_view> script_hashes)
      : files_(files), displacements_(displacements), seed_(seed), script_hashes_(script_hashes) {}

  // The file stored under `path` exactly, or nullptr.
  const EmbeddedFile* find(std::string_view path) const noexcept;

  std::span<const EmbeddedFile> files() const noexcept { return files_; }
  // "'sha256-<base64>'" for every script file, in the order of files().
  std::span<const std::string_view> script_hashes() const noexcept { return script_hashes_; }

 private:
  std::span<const EmbeddedFile> files_;
  std::span<const std::uint32_t> displacements_;
  std::uint64_t seed_ = 0;
  std::span<const std::string_view> script_hashes_;
};

// The hash shared by the generator and the lookup (64-bit FNV-1a mixed with a seed).
std::uint64_t asset_hash(std::string_view key, std::uint64_t seed) noexcept;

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
