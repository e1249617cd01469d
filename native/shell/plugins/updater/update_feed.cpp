/*
 * Turns a feed document into an UpdateOffer, or into nullopt when it offers nothing newer. The
 * body is parsed by the shared JSON text parser, whose errors become UpdateError. Then version (or
 * name), notes and pub_date are read, and the package is taken either from top-level url and
 * signature or from a `platforms` object. Every check that does not depend on the targets runs
 * before the version comparison, so a malformed document is refused even when it offers no update.
 * The target lookup runs only once the offered version is greater.
 */
#include "update_feed.hpp"

#include <nlohmann/json.hpp>

#include "kestrilo/formats/json_text.hpp"
#include "kestrilo/formats/rfc3339.hpp"

namespace kestrilo::updater {
namespace {

using Json = nlohmann::json;

// A text member that may be missing or null; anything else but a text is unusable.
std::optional<std::string> optional_text(const Json& object, const char* key) {
  // A missing member and a null member both count as absent.
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string())
    throw UpdateError(std::string("the update feed's `") + key + "` is not a text");
  return it->get<std::string>();
}

// An empty text counts as missing. `where` names the platform member in the message, e.g. "the
// update feed gives no `url` for platform windows-x86_64".
std::string required_text(const Json& object, const char* key, std::string_view where) {
  auto text = optional_text(object, key);
  if (!text || text->empty()) {
    throw UpdateError("the update feed gives no `" + std::string(key) + "`" + std::string(where));
  }
  return *text;
}

}  // namespace

std::optional<UpdateOffer> read_update_feed(std::string_view body, const SemanticVersion& current,
                                            const std::vector<std::string>& targets) {
  Json doc;
  try {
    // The parser's own reason, such as a nesting limit or trailing text, is kept in parentheses
    // after the common message.
    doc = formats::parse_json_text(body);
  } catch (const formats::JsonTextError& e) {
    throw UpdateError("the update feed's answer is not a JSON object (" + std::string(e.what()) +
                      ")");
  }
  if (!doc.is_object()) throw UpdateError("the update feed's answer is not a JSON object");
  UpdateOffer offer;
  auto version = optional_text(doc, "version");
  // `name` is consulted only when `version` is missing or null; a non-text `version` has already
  // thrown.
  if (!version) version = optional_text(doc, "name");
  if (!version) throw UpdateError("the update feed gives no `version`");
  auto offered = SemanticVersion::parse(*version);
  if (!offered)
    throw UpdateError("the update feed's version is not a semantic version: " + *version);
  offer.version = *version;
  offer.notes = optional_text(doc, "notes").value_or("");
  offer.pub_date = optional_text(doc, "pub_date").value_or("");
  if (!offer.pub_date.empty() && !formats::is_rfc3339(offer.pub_date)) {
    throw UpdateError("the update feed's `pub_date` is not an RFC 3339 date-time: " +
                      offer.pub_date);
  }

  auto platforms = doc.find("platforms");
  // A null `platforms` counts as absent, so the top-level url and signature are then required.
  bool has_platforms = platforms != doc.end() && !platforms->is_null();
  if (has_platforms && !platforms->is_object()) {
    throw UpdateError("the update feed's `platforms` is not an object");
  }
  // These are required before the version comparison, so a single-package feed without them is
  // refused even when nothing newer is offered.
  if (!has_platforms) {
    offer.url = required_text(doc, "url", "");
    offer.signature = required_text(doc, "signature", "");
  }
  // Downgrades and re-installs of the same version are never offered.
  if (!(*offered > current)) return std::nullopt;

  if (has_platforms) {
    const Json* entry = nullptr;
    std::string name;
    // The first target present in `platforms` wins, so the order of `targets` decides. With both
    // windows members present, "windows-x86_64-nsis" is chosen.
    for (const auto& target : targets) {
      auto it = platforms->find(target);
      if (it != platforms->end()) {
        entry = &*it;
        name = target;
        break;
      }
    }
    if (entry == nullptr) {
      std::string wanted;
      // Produces, e.g., "windows-x86_64-nsis or windows-x86_64" for the message.
      for (const auto& t : targets) wanted += (wanted.empty() ? "" : " or ") + t;
      throw UpdateError("the update feed offers " + offer.version + " but no package for " +
                        wanted);
    }
    // Only the chosen member's shape is checked; members for other platforms are never inspected.
    if (!entry->is_object())
      throw UpdateError("the update feed's platform " + name + " is not an object");
    std::string where = " for platform " + name;
    offer.url = required_text(*entry, "url", where);
    offer.signature = required_text(*entry, "signature", where);
  }
  return offer;
}

}  // namespace kestrilo::updater
