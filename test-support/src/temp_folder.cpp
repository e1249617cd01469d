/*
 * Makes the folder through the system layer, optionally sets its mode, and removes it whole in the
 * destructor; remove_all deletes symbolic links without following them.
 */
#include "kestrilo/test_support/temp_folder.hpp"

#include <iostream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "system.hpp"

namespace kestrilo::test {

namespace fs = std::filesystem;

TempFolder::TempFolder(const std::string& prefix, std::optional<fs::perms> mode)
    : path_(system::make_unique_folder(prefix)) {
  if (!mode) return;
  std::error_code ec;
  fs::permissions(path_, *mode, ec);
  // A constructor that throws runs no destructor, so the folder is removed here.
  if (ec) {
    fs::remove_all(path_, ec);
    throw std::runtime_error("cannot set the mode of " + path_.string() + ": " + ec.message());
  }
}

// The emptied path tells the moved-from object's destructor to leave the folder alone.
TempFolder::TempFolder(TempFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempFolder::~TempFolder() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
  // A destructor cannot throw: what is left behind is at least told.
  if (ec) std::cerr << "cannot remove the test folder " << path_ << ": " << ec.message() << "\n";
}

}  // namespace kestrilo::test
