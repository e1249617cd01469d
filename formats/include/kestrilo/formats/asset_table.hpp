// The table of embedded files that the asset embedder generates and the shell serves from:
// each file's path, its Brotli-compressed bytes and its size, placed by a perfect hash (hash and
// displace) so that a lookup needs no allocation and no search, and the hashes of the script
// files for the page's content-security policy. The embedder lays the table out and the shell
// looks paths up by the very same hash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrilo::formats {

struct EmbeddedFile {
  std::string_view path;                 // "/index.html", "/assets/logo.svg"
  std::span<const std::uint8_t> brotli;  // the compressed bytes
  std::size_t size = 0;                  // uncompressed size
};

// A view over a generated table.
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

// The hash of the table (64-bit FNV-1a mixed with a seed).
std::uint64_t asset_hash(std::string_view key, std::uint64_t seed) noexcept;

// Where each key goes in a table of keys.size() slots: the seed and displacements that
// EmbeddedAssets takes, and the slot of every key (by its index in `keys`). The keys must differ.
struct AssetTableLayout {
  std::uint64_t seed = 0;
  std::vector<std::uint32_t> displacements;
  std::vector<std::size_t> slot_of;
};
AssetTableLayout lay_out_asset_table(std::span<const std::string> keys);

}  // namespace kestrilo::formats
