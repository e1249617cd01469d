#pragma once

#include <filesystem>
#include <string_view>

#include "kestrilo/platform/error.hpp"

// What both systems' write_file_replacing share (common/replacing.cpp).
namespace kestrilo::platform::detail {

// A path beside `target` for its replacement: ".<name>.new-" and ten random letters and digits,
// in the target's folder.
std::filesystem::path replacement_path(const std::filesystem::path& target);

// The error of a failed step: "<what> <path>: <the cause's message>", with the cause's number
// and kind.
Error failed_step(std::string_view what, const std::filesystem::path& path, const Error& cause);

}  // namespace kestrilo::platform::detail
