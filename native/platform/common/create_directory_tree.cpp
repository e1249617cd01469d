#include "folder_internal.hpp"
#include "kestrilo/platform/file_system.hpp"

namespace kestrilo::platform {

Result<void> create_directory_tree(const std::filesystem::path& path) {
  if (path.empty()) return {};
  auto made = detail::make_folder(path);
  if (made) return {};
  if (detail::is_missing_parent(made.error())) {
    const auto parent = path.parent_path();
    if (parent.empty() || parent == path) return made;
    if (auto above = create_directory_tree(parent); !above) return above;
    made = detail::make_folder(path);
    if (made) return {};
  }
  // Someone else may have made it meanwhile; an existing folder is what was asked for.
  if (detail::is_folder(path)) return {};
  return made;
}

}  // namespace kestrilo::platform
