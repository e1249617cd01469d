#include "kestrilo/platform/file_system.hpp"

namespace kestrilo::platform {

// std::filesystem's append already follows both systems' rules for a relative piece: no
// separator after an empty folder, a trailing separator or a bare drive ("C:"), else the
// preferred separator, and the piece's own characters unchanged.
std::filesystem::path join_path(const std::filesystem::path& folder,
                                const std::filesystem::path& piece) {
  return folder / piece;
}

}  // namespace kestrilo::platform
