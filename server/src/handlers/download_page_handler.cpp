/*
 * Builds the HTML download page from the release catalog. Releases are sorted by semver, newest
 * first, and each becomes a section with its version, an optional date, optional notes and one
 * link per platform package. Every text taken from the catalog passes through html_escaped before
 * it enters the markup. The page goes out no-cache, under a content security policy that allows
 * nothing but inline styles.
 */
#include "handlers/download_page_handler.hpp"

#include <algorithm>

#include "kestrilo/build_settings/build_settings.hpp"

namespace kestrilo::online {

namespace {

// Replaces the five HTML-special characters with entities, so the text can stand inside element
// content and inside double-quoted attribute values; e.g. "a<b" becomes "a&lt;b".
std::string html_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// "2026-12-01T09:00:00Z" -> "2026-12-01": the day is what a reader looks for.
std::string day_of(const std::string& pub_date) { return pub_date.substr(0, 10); }

std::string package_link(const Release& release, const std::string& target,
                         const Release::Package& package) {
  const std::string href =
      package.file.empty() ? package.url : "/v1/releases/" + release.folder + "/" + package.file;
  const std::string name = package.file.empty() ? package.url : package.file;
  return "<li><a href=\"" + html_escaped(href) + "\">" + html_escaped(name) + "</a> (" +
         html_escaped(target) + ")</li>\n";
}

}  // namespace

Response DownloadPageHandler::page(const RequestContext&) const {
  std::vector<Release> releases = catalog_.releases();
  // The order rests on semver's own > comparison, and std::sort does not keep releases with equal
  // semver in any defined order.
  std::sort(releases.begin(), releases.end(),
            [](const Release& a, const Release& b) { return a.semver > b.semver; });
  const std::string product = html_escaped(build_settings::product_name);

  std::string body =
      "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>" +
      product +
      " downloads</title>\n"
      "<style>body{font-family:sans-serif;max-width:40rem;margin:2rem auto;"
      "padding:0 1rem;line-height:1.5}h2{margin-bottom:0}"
      ".date{color:#555}</style>\n</head>\n<body>\n<h1>" +
      product + " downloads</h1>\n";
  if (releases.empty()) body += "<p>No release is published yet.</p>\n";
  for (const Release& release : releases) {
    body += "<section>\n<h2>" + product + " " + html_escaped(release.version) + "</h2>\n";
    if (!release.pub_date.empty()) {
      body += "<p class=\"date\"><time datetime=\"" + html_escaped(release.pub_date) + "\">" +
              html_escaped(day_of(release.pub_date)) + "</time></p>\n";
    }
    if (!release.notes.empty()) body += "<p>" + html_escaped(release.notes) + "</p>\n";
    body += "<ul>\n";
    // One list item per platform entry, in the container's own iteration order.
    for (const auto& [target, package] : release.platforms) {
      body += package_link(release, target, package);
    }
    body += "</ul>\n</section>\n";
  }
  body += "</body>\n</html>\n";
  return Response::text(std::move(body), "text/html; charset=utf-8")
      .with_header("Cache-Control", "no-cache")
      .with_header("Content-Security-Policy",
                   "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; "
                   "form-action 'none'; frame-ancestors 'none'");
}

}  // namespace kestrilo::online
