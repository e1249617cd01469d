// Renders the application emblem (one SVG) into every icon file the program and its packages
// use: PNGs at 32, 128 and 256 pixels, a Windows .ico, a macOS .icns and the raw 128 by 128
// RGBA pixels of the compiled-in window icon.
//
//   kestrilo-icongen <emblem.svg> <output folder>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

struct PixbufRef {
  GdkPixbuf* pixbuf = nullptr;
  explicit PixbufRef(GdkPixbuf* p) : pixbuf(p) {}
  PixbufRef(const PixbufRef&) = delete;
  PixbufRef& operator=(const PixbufRef&) = delete;
  ~PixbufRef() {
    if (pixbuf) g_object_unref(pixbuf);
  }
};

PixbufRef render(const std::string& svg, int size) {
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file_at_scale(svg.c_str(), size, size, FALSE, &error);
  if (!pixbuf) {
    std::string message = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    throw std::runtime_error("cannot render " + svg + ": " + message);
  }
  if (!gdk_pixbuf_get_has_alpha(pixbuf) || gdk_pixbuf_get_n_channels(pixbuf) != 4) {
    GdkPixbuf* with_alpha = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
    g_object_unref(pixbuf);
    pixbuf = with_alpha;
  }
  return PixbufRef(pixbuf);
}

Bytes png(const PixbufRef& image) {
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  if (!gdk_pixbuf_save_to_buffer(image.pixbuf, &buffer, &size, "png", &error, nullptr)) {
    std::string message = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    throw std::runtime_error("cannot encode PNG: " + message);
  }
  Bytes out(buffer, buffer + size);
  g_free(buffer);
  return out;
}

Bytes rgba(const PixbufRef& image) {
  const int width = gdk_pixbuf_get_width(image.pixbuf);
  const int height = gdk_pixbuf_get_height(image.pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(image.pixbuf);
  const guint8* pixels = gdk_pixbuf_read_pixels(image.pixbuf);
  Bytes out;
  out.reserve(static_cast<std::size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    const guint8* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
    out.insert(out.end(), row, row + width * 4);
  }
  return out;
}

void put_le(Bytes& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void put_be(Bytes& out, std::uint32_t value) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// One ICO image as a device-independent bitmap: the header, the pixels bottom-up in BGRA and
// an all-clear AND mask (the alpha channel decides), readable by every ICO reader.
Bytes dib(const PixbufRef& image) {
  const Bytes pixels = rgba(image);
  const int width = gdk_pixbuf_get_width(image.pixbuf);
  const int height = gdk_pixbuf_get_height(image.pixbuf);
  const std::uint32_t mask_stride = static_cast<std::uint32_t>((width + 31) / 32 * 4);
  Bytes out;
  put_le(out, 40, 4);  // header size
  put_le(out, static_cast<std::uint32_t>(width), 4);
  put_le(out, static_cast<std::uint32_t>(height * 2), 4);  // colour and mask rows
  put_le(out, 1, 2);                                       // planes
  put_le(out, 32, 2);                                      // bits per pixel
  put_le(out, 0, 4);                                       // uncompressed
  put_le(out, static_cast<std::uint32_t>(width * height * 4) + mask_stride * height, 4);
  for (int i = 0; i < 4; ++i) put_le(out, 0, 4);  // resolution and palette: unused
  for (int y = height - 1; y >= 0; --y) {
    for (int x = 0; x < width; ++x) {
      const std::uint8_t* p = &pixels[(static_cast<std::size_t>(y) * width + x) * 4];
      out.insert(out.end(), {p[2], p[1], p[0], p[3]});
    }
  }
  out.insert(out.end(), static_cast<std::size_t>(mask_stride) * height, 0);
  return out;
}

// An ICO file of bitmap images, `size` the edge of each.
Bytes ico(const std::vector<std::pair<int, Bytes>>& images) {
  Bytes out;
  put_le(out, 0, 2);  // reserved
  put_le(out, 1, 2);  // type: icon
  put_le(out, static_cast<std::uint32_t>(images.size()), 2);
  std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(images.size());
  for (const auto& [size, data] : images) {
    out.push_back(static_cast<std::uint8_t>(size >= 256 ? 0 : size));  // 0 means 256
    out.push_back(static_cast<std::uint8_t>(size >= 256 ? 0 : size));
    out.push_back(0);    // no palette
    out.push_back(0);    // reserved
    put_le(out, 1, 2);   // colour planes
    put_le(out, 32, 2);  // bits per pixel
    put_le(out, static_cast<std::uint32_t>(data.size()), 4);
    put_le(out, offset, 4);
    offset += static_cast<std::uint32_t>(data.size());
  }
  for (const auto& image : images) out.insert(out.end(), image.second.begin(), image.second.end());
  return out;
}

// An ICNS container: "icns", the total length, then one element per image (a four-letter
// type, the element's length with its 8-byte header, the PNG stream).
Bytes icns(const std::vector<std::pair<const char*, Bytes>>& elements) {
  Bytes body;
  for (const auto& [type, data] : elements) {
    body.insert(body.end(), type, type + 4);
    put_be(body, static_cast<std::uint32_t>(data.size() + 8));
    body.insert(body.end(), data.begin(), data.end());
  }
  Bytes out{'i', 'c', 'n', 's'};
  put_be(out, static_cast<std::uint32_t>(body.size() + 8));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

void write(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <emblem.svg> <output folder>\n", argv[0]);
    return 2;
  }
  try {
    const std::string svg = argv[1];
    const std::string out = std::string(argv[2]) + "/";
    const PixbufRef small = render(svg, 32);
    const PixbufRef medium = render(svg, 128);
    const PixbufRef large = render(svg, 256);
    const Bytes png32 = png(small), png128 = png(medium), png256 = png(large);
    write(out + "32x32.png", png32);
    write(out + "128x128.png", png128);
    write(out + "128x128@2x.png", png256);
    write(out + "icon.ico", ico({{32, dib(small)}, {128, dib(medium)}, {256, dib(large)}}));
    write(out + "icon.icns", icns({{"icp5", png32}, {"ic07", png128}, {"ic08", png256}}));
    write(out + "window-icon.rgba", rgba(medium));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "kestrilo-icongen: %s\n", error.what());
    return 1;
  }
  return 0;
}
