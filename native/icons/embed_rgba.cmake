# Writes OUT, a C++ source holding the bytes of IN as the window icon's pixel array.
file(READ "${IN}" _hex HEX)
string(LENGTH "${_hex}" _length)
math(EXPR _bytes "${_length} / 2")
if(NOT _bytes EQUAL 65536)
  message(FATAL_ERROR "${IN} holds ${_bytes} bytes, not the 65536 of 128 by 128 RGBA")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _array "${_hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" _array "${_array}")
file(WRITE "${OUT}.tmp" "// Generated from window-icon.rgba; do not edit.
#include \"kestrilo/icons/window_icon.hpp\"

namespace kestrilo::icons {
namespace {
alignas(16) constexpr std::uint8_t kPixels[${_bytes}] = {
${_array}
};
static_assert(sizeof(kPixels) == kWindowIconWidth * kWindowIconHeight * 4);
}  // namespace

std::span<const std::uint8_t> window_icon_rgba() noexcept { return kPixels; }

}  // namespace kestrilo::icons
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
