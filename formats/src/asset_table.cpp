#include "kestrilo/formats/asset_table.hpp"

#include <algorithm>

namespace kestrilo::formats {

namespace {

// A displacement with the high bit set names its bucket's one key's slot directly.
constexpr std::uint32_t kDirectSlot = 0x80000000u;

}  // namespace

std::uint64_t asset_hash(std::string_view key, std::uint64_t seed) noexcept {
  std::uint64_t h = 0xcbf29ce484222325ULL ^ seed;
  for (unsigned char c : key) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  // Final avalanche (splitmix64) so that nearby keys spread over all buckets.
  h ^= h >> 30;
  h *= 0xbf58476d1ce4e5b9ULL;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebULL;
  h ^= h >> 31;
  return h;
}

// Hash and displace: bucket b = h(key, seed) % n picks displacement d = displacements[b];
// the slot is h(key, d) % n when d is a seed (high bit clear), or d without the high bit when
// the bucket holds a single key placed directly.
const EmbeddedFile* EmbeddedAssets::find(std::string_view path) const noexcept {
  const std::size_t n = files_.size();
  if (n == 0 || displacements_.size() != n) return nullptr;
  std::uint32_t d = displacements_[asset_hash(path, seed_) % n];
  std::size_t slot = (d & kDirectSlot) != 0 ? (d & ~kDirectSlot) : asset_hash(path, d) % n;
  if (slot >= n) return nullptr;
  const EmbeddedFile& file = files_[slot];
  return file.path == path ? &file : nullptr;
}

// Buckets by hash(key, seed) % n, the largest first; a bucket of several keys gets the first
// displacement d (a seed) that sends all its keys to free slots, a bucket of one key is placed
// in a free slot directly. A seed for which some bucket finds no displacement is given up for
// the next one.
AssetTableLayout lay_out_asset_table(std::span<const std::string> keys) {
  const std::size_t n = keys.size();
  for (std::uint64_t seed = 1;; ++seed) {
    std::vector<std::vector<std::size_t>> buckets(n);
    for (std::size_t i = 0; i < n; ++i) {
      buckets[asset_hash(keys[i], seed) % n].push_back(i);
    }
    std::vector<std::size_t> order(n);
    for (std::size_t b = 0; b < n; ++b) order[b] = b;
    std::stable_sort(order.begin(), order.end(),
                     [&](auto a, auto b) { return buckets[a].size() > buckets[b].size(); });
    AssetTableLayout table{seed, std::vector<std::uint32_t>(n, 0), std::vector<std::size_t>(n, 0)};
    std::vector<bool> taken(n, false);
    bool placed_all = true;
    for (std::size_t b : order) {
      const auto& bucket = buckets[b];
      if (bucket.empty()) break;
      if (bucket.size() == 1) {
        std::size_t slot = 0;
        while (taken[slot]) ++slot;
        taken[slot] = true;
        table.displacements[b] = kDirectSlot | static_cast<std::uint32_t>(slot);
        table.slot_of[bucket[0]] = slot;
        continue;
      }
      bool found = false;
      for (std::uint32_t d = 0; d < 1u << 20 && !found; ++d) {
        std::vector<std::size_t> slots;
        for (std::size_t i : bucket) {
          std::size_t slot = asset_hash(keys[i], d) % n;
          if (taken[slot] || std::find(slots.begin(), slots.end(), slot) != slots.end()) break;
          slots.push_back(slot);
        }
        if (slots.size() != bucket.size()) continue;
        for (std::size_t k = 0; k < bucket.size(); ++k) {
          taken[slots[k]] = true;
          table.slot_of[bucket[k]] = slots[k];
        }
        table.displacements[b] = d;
        found = true;
      }
      if (!found) {
        placed_all = false;
        break;
      }
    }
    if (placed_all) return table;
  }
}

}  // namespace kestrilo::formats
