#include "kestrilo/shell/write_grant.hpp"

#include "kestrilo/platform/text.hpp"

namespace kestrilo::shell {
namespace {

namespace fs = std::filesystem;

// The folder `path` leads to now and the name it ends in, or nothing when it names no file in
// a folder that can be opened.
struct Target {
  platform::OpenFolder folder;
  fs::path name;
};
std::optional<Target> target_of(const fs::path& path) {
  fs::path name = path.filename();
  if (!platform::is_plain_name(name)) return std::nullopt;
  auto folder = platform::OpenFolder::open(path.parent_path());
  if (!folder) return std::nullopt;
  return Target{std::move(folder).value(), std::move(name)};
}

}  // namespace

void WriteGrant::grant(const fs::path& path) {
  auto target = target_of(path);
  std::lock_guard lock(mutex_);
  chosen_.reset();
  if (target) chosen_.emplace(Chosen{std::move(target->folder), std::move(target->name)});
}

void WriteGrant::clear() {
  std::lock_guard lock(mutex_);
  chosen_.reset();
}

Result<void> WriteGrant::write(const fs::path& path, std::string_view bytes, bool append) const {
  const std::string shown = platform::path_to_utf8(path);
  // The path is resolved before the lock and compared under it: a new choice meanwhile counts.
  auto target = target_of(path);
  std::lock_guard lock(mutex_);
  if (!chosen_ || !target || target->name != chosen_->name ||
      !target->folder.same_folder(chosen_->folder)) {
    return Error::denied("writing " + shown +
                         " is not allowed: only the file just chosen in the save dialog "
                         "may be written");
  }
  if (auto written = chosen_->folder.write_file(chosen_->name, bytes, append); !written) {
    return Error::failed("Failed to write " + shown + ": " + written.error().message);
  }
  return {};
}

}  // namespace kestrilo::shell
