#pragma once
// The default window icon, compiled in: the application emblem as 128 by 128 pixels of 8-bit
// RGBA, rows top to bottom (65,536 bytes), rendered from emblem.svg by kestrilo-icongen.

#include <cstdint>
#include <span>

namespace kestrilo::icons {

inline constexpr std::uint32_t kWindowIconWidth = 128;
inline constexpr std::uint32_t kWindowIconHeight = 128;

std::span<const std::uint8_t> window_icon_rgba() noexcept;

}  // namespace kestrilo::icons
