#include "update_feed.hpp"

#include <nlohmann/json.hpp>

namespace kestrilo::updater {
namespace {

using Json = nlohmann::json;

bool digits(std::string_view s, std::size_t at, std::size_t count, int& value) {
  if (at + count > s.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// A text member that may be missing or null; anything else but a text is unusable.
std::optional<std::string> optional_text(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string())
    throw UpdateError(std::string("the update feed's `") + key + "` is not a text");
  return it->get<std::string>();
}

std::string required_text(const Json& object, const char* key, std::string_view where) {
  auto text = optional_text(object, key);
  if (!text || text->empty()) {
    throw UpdateError("the update feed gives no `" + std::string(key) + "`" + std::string(where));
  }
  return *text;
}

}  // namespace

bool is_rfc3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
      !digits(s, 17, 2, second)) {
    return false;
  }
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
      minute > 59 || second > 60) {
    return false;
  }
  std::size_t at = 19;
  if (s[at] == '.') {
    std::size_t first = ++at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    if (at == first) return false;
  }
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) return at + 1 == s.size();
  int offset_hour, offset_minute;
  return at + 6 == s.size() && (s[at] == '+' || s[at] == '-') &&
         digits(s, at + 1, 2, offset_hour) && s[at + 3] == ':' &&
         digits(s, at + 4, 2, offset_minute) && offset_hour <= 23 && offset_minute <= 59;
}

std::optional<UpdateOffer> read_update_feed(std::string_view body, const SemanticVersion& current,
                                            const std::vector<std::string>& targets) {
  Json doc = Json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    throw UpdateError("the update feed's answer is not a JSON object");
  }
  UpdateOffer offer;
  auto version = optional_text(doc, "version");
  if (!version) version = optional_text(doc, "name");
  if (!version) throw UpdateError("the update feed gives no `version`");
  auto offered = SemanticVersion::parse(*version);
  if (!offered)
    throw UpdateError("the update feed's version is not a semantic version: " + *version);
  offer.version = *version;
  offer.notes = optional_text(doc, "notes").value_or("");
  offer.pub_date = optional_text(doc, "pub_date").value_or("");
  if (!offer.pub_date.empty() && !is_rfc3339(offer.pub_date)) {
    throw UpdateError("the update feed's `pub_date` is not an RFC 3339 date-time: " +
                      offer.pub_date);
  }

  auto platforms = doc.find("platforms");
  bool has_platforms = platforms != doc.end() && !platforms->is_null();
  if (has_platforms && !platforms->is_object()) {
    throw UpdateError("the update feed's `platforms` is not an object");
  }
  if (!has_platforms) {
    offer.url = required_text(doc, "url", "");
    offer.signature = required_text(doc, "signature", "");
  }
  // Downgrades and re-installs of the same version are never offered.
  if (!(*offered > current)) return std::nullopt;

  if (has_platforms) {
    const Json* entry = nullptr;
    std::string name;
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
      for (const auto& t : targets) wanted += (wanted.empty() ? "" : " or ") + t;
      throw UpdateError("the update feed offers " + offer.version + " but no package for " +
                        wanted);
    }
    if (!entry->is_object())
      throw UpdateError("the update feed's platform " + name + " is not an object");
    std::string where = " for platform " + name;
    offer.url = required_text(*entry, "url", where);
    offer.signature = required_text(*entry, "signature", where);
  }
  return offer;
}

}  // namespace kestrilo::updater
