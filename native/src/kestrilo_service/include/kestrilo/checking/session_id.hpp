#pragma once

#include <cstdint>
#include <string>

namespace kestrilo {

inline constexpr std::uint32_t SESSION_ID_LIMIT = 1'000'000'000;

// Decimal text of an integer drawn uniformly below SESSION_ID_LIMIT from the calling thread's
// cryptographic generator (ChaCha20 keyed from the operating system). Never fails.
std::string generate_session_id();

}  // namespace kestrilo
