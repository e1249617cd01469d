#include "kestrilo/shell/write_grant.hpp"

namespace kestrilo::shell {

void WriteGrant::grant(std::filesystem::path path) {
  std::lock_guard lock(mutex_);
  path_ = std::filesystem::absolute(path).lexically_normal();
}

void WriteGrant::clear() {
  std::lock_guard lock(mutex_);
  path_.reset();
}

bool WriteGrant::allows(const std::filesystem::path& path) const {
  std::error_code ec;
  auto wanted = std::filesystem::absolute(path, ec).lexically_normal();
  if (ec) return false;
  std::lock_guard lock(mutex_);
  return path_.has_value() && *path_ == wanted;
}

}  // namespace kestrilo::shell
