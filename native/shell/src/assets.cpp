/*
 * Answers a page's request for an embedded asset. The request path is normalized: query and
 * fragment are cut, one trailing slash is dropped, percent escapes are decoded with invalid UTF-8
 * replaced by U+FFFD, and a leading slash is ensured. The path is then looked up with fallbacks
 * ending at /index.html. The found file is Brotli-decompressed, and its MIME type is chosen from
 * its extension.
 */
#include "kestrilo/shell/assets.hpp"

#include <brotli/decode.h>

#include <array>

namespace kestrilo::shell {

Result<std::string> decompress(const EmbeddedFile& file) {
  // The buffer is sized to the recorded uncompressed size. Decoding must fill it exactly, so a
  // stream that decodes to any other length fails.
  std::string out(file.size, '\0');
  std::size_t decoded = out.size();
  // An empty file with no compressed bytes returns the empty buffer without calling the decoder.
  if (file.size == 0 && file.brotli.empty()) return out;
  auto status = BrotliDecoderDecompress(file.brotli.size(), file.brotli.data(), &decoded,
                                        reinterpret_cast<std::uint8_t*>(out.data()));
  if (status != BROTLI_DECODER_RESULT_SUCCESS || decoded != file.size) {
    return Error::failed("embedded file " + std::string(file.path) + " does not decompress");
  }
  return out;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the valid UTF-8 sequence starting at s[i], or 0.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) return 1;
  std::size_t len;
  std::uint32_t cp;
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the input is invalid.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // Indexed by sequence length, this rejects overlong forms. For example, C0 80 decodes to 0,
  // which is below 0x80, so it gives 0. Surrogates and values above 0x10FFFF are rejected as well.
  static constexpr std::array<std::uint32_t, 5> kMin = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Percent-decodes, then replaces every invalid UTF-8 sequence with U+FFFD.
std::string percent_decode_lossy(std::string_view in) {
  std::string bytes;
  bytes.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    int hi, lo;
    // A '%' not followed by two hex digits is kept as it stands. For example, "%zz" and a trailing
    // "%4" stay literal.
    if (in[i] == '%' && i + 2 < in.size() && (hi = hex_value(in[i + 1])) >= 0 &&
        (lo = hex_value(in[i + 2])) >= 0) {
      bytes.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      bytes.push_back(in[i]);
    }
  }
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t len = utf8_sequence(bytes, i);
    if (len == 0) {
      // Only the first bad byte is replaced before scanning resumes at the next one. For example,
      // "%C3%28" gives U+FFFD then "(".
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes, i, len);
      i += len;
    }
  }
  return out;
}

}  // namespace

std::string normalize_asset_path(std::string_view request_path) {
  std::string_view path = request_path;
  if (auto cut = path.find_first_of("?#"); cut != std::string_view::npos) {
    path = path.substr(0, cut);
  }
  // Only one trailing slash is dropped. "/docs/" becomes "/docs", and "/" becomes "", which maps
  // to "/index.html" below.
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string decoded = percent_decode_lossy(path);
  if (decoded.empty()) return "/index.html";
  if (decoded.front() != '/') decoded.insert(decoded.begin(), '/');
  return decoded;
}

std::string_view mime_type_for(std::string_view path) noexcept {
  struct Kind {
    std::string_view ext, mime;
  };
  static constexpr std::array<Kind, 20> kKinds = {{
      {".html", "text/html"},
      {".htm", "text/html"},
      {".css", "text/css"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".gif", "image/gif"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".ico", "image/vnd.microsoft.icon"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".eot", "application/vnd.ms-fontobject"},
      {".txt", "text/plain"},
  }};
  auto slash = path.rfind('/');
  // The extension is taken from the last segment only, so a dot in a directory name does not
  // count. For example, "/a.b/file" is application/octet-stream.
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string_view ext = name.substr(dot);
  for (const auto& kind : kKinds) {
    if (kind.ext.size() != ext.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < ext.size() && same; ++i) {
      char c = ext[i];
      // Only ASCII letters are folded, so ".HTML" matches ".html".
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == kind.ext[i];
    }
    if (same) return kind.mime;
  }
  return "application/octet-stream";
}

// Lookup order: for example, "/about" tries /about, /about.html and /about/index.html, then
// /index.html. Any unknown path is therefore answered with the page frame and status 200.
AssetResponse serve_asset(const EmbeddedAssets& assets, std::string_view request_path) {
  const std::string path = normalize_asset_path(request_path);
  const EmbeddedFile* file = assets.find(path);
  if (file == nullptr) file = assets.find(path + ".html");
  if (file == nullptr) file = assets.find(path + "/index.html");
  if (file == nullptr) file = assets.find("/index.html");
  if (file == nullptr) {
    return {404, "text/plain", "the page frame /index.html is not embedded"};
  }
  auto body = decompress(*file);
  if (!body) return {500, "text/plain", body.error().message};
  // The type comes from the file that was found, not from the request, so a fallback to
  // /index.html is served as text/html.
  return {200, std::string(mime_type_for(file->path)), std::move(*body)};
}

}  // namespace kestrilo::shell
