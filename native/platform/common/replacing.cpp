#include <random>
#include <string>

#include "kestrilo/platform/text.hpp"
#include "replacing_internal.hpp"

namespace kestrilo::platform::detail {

namespace fs = std::filesystem;

fs::path replacement_path(const fs::path& target) {
  static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyz0123456789";
  // A fresh source each time: two threads may replace files at once, and a name that exists
  // already is only tried again.
  std::random_device source;
  std::uniform_int_distribution<std::size_t> pick(0, kLetters.size() - 1);
  std::string suffix;
  for (int i = 0; i < 10; ++i) suffix += kLetters[pick(source)];
  fs::path name(".");
  name += target.filename();
  name += ".new-" + suffix;
  return target.parent_path() / name;
}

Error failed_step(std::string_view what, const fs::path& path, const Error& cause) {
  return Error{std::string(what) + " " + path_to_utf8(path) + ": " + cause.message, cause.os_code,
               cause.kind};
}

}  // namespace kestrilo::platform::detail
