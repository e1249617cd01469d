#include "kestrilo/checking/session_id.hpp"

#include <sodium.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kestrilo {
namespace {

// A per-thread ChaCha20 keystream generator with fast key erasure: every refill encrypts one
// block run under the current key, takes the first 32 bytes as the next key and hands out the
// rest. The key comes from getrandom() and is replaced from it after kReseedAfter bytes.
class ThreadRandom {
 public:
  std::uint32_t next_word() {
    if (pos_ == buffer_.size()) refill();
    std::uint32_t word;
    std::memcpy(&word, buffer_.data() + pos_, sizeof word);
    pos_ += sizeof word;
    return word;
  }

 private:
  static constexpr std::size_t kKeySize = crypto_stream_chacha20_KEYBYTES;
  static constexpr std::size_t kBlockBytes = 1024;
  static constexpr std::size_t kReseedAfter = 64 * 1024;

  static void os_random(unsigned char* out, std::size_t size) {
    while (size > 0) {
      ssize_t got = getrandom(out, size, 0);
      if (got < 0) {
        if (errno == EINTR) continue;
        // Without the kernel's generator there is no safe way to go on.
        throw std::runtime_error(std::string("getrandom failed: ") + std::strerror(errno));
      }
      out += got;
      size -= static_cast<std::size_t>(got);
    }
  }

  void refill() {
    if (produced_ >= kReseedAfter || !seeded_) {
      os_random(key_.data(), key_.size());
      produced_ = 0;
      seeded_ = true;
    }
    std::array<unsigned char, crypto_stream_chacha20_NONCEBYTES> nonce{};
    std::memcpy(nonce.data(), &counter_, sizeof counter_);
    ++counter_;
    std::array<unsigned char, kBlockBytes> block;
    crypto_stream_chacha20(block.data(), block.size(), nonce.data(), key_.data());
    std::memcpy(key_.data(), block.data(), kKeySize);
    std::memcpy(buffer_.data(), block.data() + kKeySize, buffer_.size());
    sodium_memzero(block.data(), block.size());
    pos_ = 0;
    produced_ += buffer_.size();
  }

  std::array<unsigned char, kKeySize> key_{};
  std::array<unsigned char, kBlockBytes - kKeySize> buffer_{};
  std::size_t pos_ = buffer_.size();
  std::size_t produced_ = 0;
  std::uint64_t counter_ = 0;
  bool seeded_ = false;
};

ThreadRandom& thread_random() {
  thread_local ThreadRandom generator;
  return generator;
}

}  // namespace

std::string generate_session_id() {
  // Multiply-and-reject: v * LIMIT spreads 2^32 words over LIMIT ids; rejecting low halves
  // above 3,999,999,999 leaves exactly four words per id.
  constexpr std::uint64_t kAcceptBelow = 4'000'000'000ULL;
  auto& random = thread_random();
  for (;;) {
    std::uint64_t product = std::uint64_t{random.next_word()} * SESSION_ID_LIMIT;
    if ((product & 0xffffffffULL) < kAcceptBelow) {
      return std::to_string(static_cast<std::uint32_t>(product >> 32));
    }
  }
}

}  // namespace kestrilo
