/*
 * Names, matches and reports the side files of write_file_replacing. replacement_path makes the
 * ".<name>.new-" plus ten-character name beside a target, and failed_step shapes each step's
 * error. remove_replacement_leftovers scans one folder for files of that same pattern and deletes
 * them. kLetters, kNewMark and kSuffixLength are shared by the maker and the matcher, so changing
 * one changes both.
 */
#include <random>
#include <string>

#include "kestrilo/platform/file_system.hpp"
#include "kestrilo/platform/text.hpp"
#include "replacing_internal.hpp"

namespace kestrilo::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view kNewMark = ".new-";
constexpr std::size_t kSuffixLength = 10;

// Whether `name` is one that replacement_path gives: ".<name>.new-" and ten letters or digits.
bool is_replacement_name(std::string_view name) {
  // The shortest accepted name is 17 characters: a dot, one name character, ".new-" and the
  // suffix, as in ".a.new-0123456789". Characters between the dot and the mark are not checked,
  // and upper-case suffixes are refused.
  if (name.size() < 1 + 1 + kNewMark.size() + kSuffixLength || name.front() != '.') return false;
  const std::string_view suffix = name.substr(name.size() - kSuffixLength);
  const std::string_view mark =
      name.substr(name.size() - kSuffixLength - kNewMark.size(), kNewMark.size());
  return mark == kNewMark && suffix.find_first_not_of(kLetters) == std::string_view::npos;
}

}  // namespace

Result<std::vector<fs::path>> remove_replacement_leftovers(const fs::path& folder) {
  std::vector<fs::path> removed;
  std::error_code ec;
  fs::directory_iterator entries(folder, ec);
  // A missing folder answers an empty list rather than an error; any other listing failure keeps
  // the system's number.
  if (ec == std::errc::no_such_file_or_directory) return removed;
  if (ec) return Error{"cannot list " + path_to_utf8(folder) + ": " + ec.message(), ec.value()};
  for (const auto& entry : entries) {
    if (!entry.is_regular_file(ec) || entry.is_symlink(ec)) continue;
    if (!is_replacement_name(path_to_utf8(entry.path().filename()))) continue;
    // A file that disappeared before removal (remove answers false with no error code) still
    // counts as removed.
    if (!fs::remove(entry.path(), ec) && ec) {
      return Error{"cannot remove " + path_to_utf8(entry.path()) + ": " + ec.message(), ec.value()};
    }
    removed.push_back(entry.path());
  }
  return removed;
}

}  // namespace kestrilo::platform

namespace kestrilo::platform::detail {

namespace fs = std::filesystem;

fs::path replacement_path(const fs::path& target) {
  // A fresh source each time: two threads may replace files at once, and a name that exists
  // already is only tried again.
  std::random_device source;
  std::uniform_int_distribution<std::size_t> pick(0, kLetters.size() - 1);
  std::string suffix;
  for (std::size_t i = 0; i < kSuffixLength; ++i) suffix += kLetters[pick(source)];
  fs::path name(".");
  name += target.filename();
  name += std::string(kNewMark) + suffix;
  return target.parent_path() / name;
}

Error failed_step(std::string_view what, const fs::path& path, const Error& cause) {
  return Error{std::string(what) + " " + path_to_utf8(path) + ": " + cause.message, cause.os_code,
               cause.kind};
}

}  // namespace kestrilo::platform::detail
