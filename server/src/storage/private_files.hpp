// Files and folders that hold what only the service may read: addresses, password and token
// hashes, keys.
#pragma once

#include <filesystem>

namespace kestrilo::storage {

// Creates `folder` and any missing parents; the folder itself, when this call creates it, gets
// mode 0700. An existing folder keeps its mode: it may be shared on purpose. Throws
// std::filesystem::filesystem_error when it cannot.
void create_private_folder(const std::filesystem::path& folder);

// Creates `file` empty with mode 0600 when it is missing, and takes every right of the group and
// of others off it when it exists.
void make_private_file(const std::filesystem::path& file);

}  // namespace kestrilo::storage
