// The committed icon files are what the build and the packages expect: each decodes to its
// size, the containers hold the images they should, and the compiled-in window icon is the
// 128 by 128 rendering pixel for pixel, the same image as the desktop entry's (128x128.png)
// and the Windows executable's (in icon.ico).
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kestrilo/icons/window_icon.hpp"

namespace {

const std::string kDir = KESTRILO_ICONS_DIR;

std::vector<unsigned char> read(const std::string& name) {
  std::ifstream in(kDir + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

struct Loaded {
  GdkPixbuf* pixbuf = nullptr;
  explicit Loaded(const std::string& name) {
    pixbuf = gdk_pixbuf_new_from_file((kDir + "/" + name).c_str(), nullptr);
  }
  ~Loaded() {
    if (pixbuf) g_object_unref(pixbuf);
  }
};

TEST(Icons, EveryBundleIconDecodesAtItsSize) {
  struct Case {
    const char* file;
    int size;
  };
  for (const Case& c :
       {Case{"32x32.png", 32}, Case{"128x128.png", 128}, Case{"128x128@2x.png", 256},
        Case{"icon.ico", 256}, Case{"icon.icns", 256}}) {
    Loaded image(c.file);
    ASSERT_NE(image.pixbuf, nullptr) << c.file;
    EXPECT_EQ(gdk_pixbuf_get_width(image.pixbuf), c.size) << c.file;
    EXPECT_EQ(gdk_pixbuf_get_height(image.pixbuf), c.size) << c.file;
    EXPECT_TRUE(gdk_pixbuf_get_has_alpha(image.pixbuf)) << c.file;
  }
}

TEST(Icons, ContainersListTheirImages) {
  const auto ico = read("icon.ico");
  ASSERT_GE(ico.size(), 6u + 3 * 16);
  EXPECT_EQ(ico[2], 1);  // an icon, not a cursor
  EXPECT_EQ(ico[4], 3);  // 32, 128 and 256 pixels
  EXPECT_EQ(std::vector<int>({ico[6], ico[22], ico[38]}), std::vector<int>({32, 128, 0}));

  const auto icns = read("icon.icns");
  ASSERT_GE(icns.size(), 8u);
  EXPECT_EQ(std::string(icns.begin(), icns.begin() + 4), "icns");
  const std::uint32_t declared = (icns[4] << 24) | (icns[5] << 16) | (icns[6] << 8) | icns[7];
  EXPECT_EQ(declared, icns.size());
  std::vector<std::string> types;
  for (std::size_t at = 8; at + 8 <= icns.size();) {
    types.emplace_back(icns.begin() + at, icns.begin() + at + 4);
    const std::uint32_t length =
        (icns[at + 4] << 24) | (icns[at + 5] << 16) | (icns[at + 6] << 8) | icns[at + 7];
    ASSERT_GE(length, 8u);
    at += length;
  }
  EXPECT_EQ(types, (std::vector<std::string>{"icp5", "ic07", "ic08"}));
}

TEST(Icons, WindowIconIsTheEmblemAt128Pixels) {
  const auto pixels = kestrilo::icons::window_icon_rgba();
  ASSERT_EQ(pixels.size(), 65536u);
  Loaded png("128x128.png");
  ASSERT_NE(png.pixbuf, nullptr);
  ASSERT_EQ(gdk_pixbuf_get_n_channels(png.pixbuf), 4);
  const int stride = gdk_pixbuf_get_rowstride(png.pixbuf);
  const guint8* rows = gdk_pixbuf_read_pixels(png.pixbuf);
  for (int y = 0; y < 128; ++y) {
    ASSERT_EQ(std::memcmp(rows + y * stride, pixels.data() + y * 512, 512), 0) << "row " << y;
  }
  // A transparent corner outside the rounded square, the dark tile, the green core.
  auto at = [&](int x, int y) { return pixels.subspan((y * 128 + x) * 4, 4); };
  EXPECT_EQ(at(0, 0)[3], 0);
  EXPECT_LT(at(64, 10)[1], 60);
  EXPECT_GT(at(64, 64)[1], 200);
  EXPECT_EQ(at(64, 64)[3], 255);
}

TEST(Icons, TheWindowsResourceCarriesTheSameEmblem) {
  // The executable's icon is the 128 by 128, 32-bit image of icon.ico: a bitmap (its header,
  // then BGRA rows bottom to top, then the mask), the window icon's pixels in another order.
  const auto ico = read("icon.ico");
  const auto pixels = kestrilo::icons::window_icon_rgba();
  const unsigned count = ico[4] | (ico[5] << 8);
  bool found = false;
  for (unsigned i = 0; i < count; ++i) {
    const unsigned char* entry = &ico[6 + 16 * i];
    const std::uint32_t offset =
        entry[12] | (entry[13] << 8) | (entry[14] << 16) | (std::uint32_t{entry[15]} << 24);
    if (entry[0] != 128 || (entry[6] | (entry[7] << 8)) != 32) continue;
    found = true;
    ASSERT_GE(ico.size(), offset + 40 + 65536);
    const unsigned char* rows = &ico[offset + 40];
    int differing = 0;
    for (int y = 0; y < 128; ++y) {
      for (int x = 0; x < 128; ++x) {
        const unsigned char* bgra = rows + ((127 - y) * 128 + x) * 4;
        const auto rgba = pixels.subspan((y * 128 + x) * 4, 4);
        if (bgra[2] != rgba[0] || bgra[1] != rgba[1] || bgra[0] != rgba[2] || bgra[3] != rgba[3]) {
          ++differing;
        }
      }
    }
    EXPECT_EQ(differing, 0);
  }
  EXPECT_TRUE(found) << "icon.ico has no 128 by 128 image of 32 bits";
}

}  // namespace
