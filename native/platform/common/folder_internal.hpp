#pragma once

#include <filesystem>

#include "kestrilo/platform/error.hpp"

// The system-specific steps under create_directory_tree (common/create_directory_tree.cpp).
namespace kestrilo::platform::detail {

// Creates one folder whose parent exists.
Result<void> make_folder(const std::filesystem::path& path);
// True when `error` says that the folder's parent is missing.
bool is_missing_parent(const Error& error);
// True when `path` names an existing folder.
bool is_folder(const std::filesystem::path& path);

}  // namespace kestrilo::platform::detail
