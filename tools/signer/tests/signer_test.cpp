// The kestrilo-signer program as a release maker runs it: keys, signatures and their checks.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "kestrilo/formats/minisign.hpp"
#include "support/scratch_files.hpp"

namespace ms = kestrilo::minisign;

namespace {

using kestrilo::test::read_file;
using kestrilo::test::run_quietly;
using kestrilo::test::write_file;

using Signer = kestrilo::test::ScratchFolderTest;

}  // namespace

// Runs the built signer binary through the shell, with every file inside the scratch folder
// `dir_`.
TEST_F(Signer, MakesKeysSignsAndVerifies) {
  const auto signer = std::string(KESTRILO_SIGNER_PATH);
  const auto sec = (dir_ / "update.key").string();
  const auto pub = (dir_ / "update.pub").string();
  ASSERT_EQ(0, run_quietly(signer + " generate --secret-key " + sec + " --public-key " + pub));
  struct stat st {};
  ASSERT_EQ(0, ::stat(sec.c_str(), &st));
  // Only the permission bits are compared, so the secret key must be readable and writable by its
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Never overwrites a key.
  EXPECT_NE(0, run_quietly(signer + " generate --secret-key " + sec + " --public-key " + pub));

  write_file(dir_ / "a.msi", "installer");
  ASSERT_EQ(0, run_quietly(signer + " sign --secret-key " + sec + " " + (dir_ / "a.msi").string()));
  EXPECT_EQ(0,
            run_quietly(signer + " verify --public-key " + pub + " " + (dir_ / "a.msi").string()));
  // Builds the setting form from the public key file, so that `verify` is also exercised with key
  // text instead of a path.
  const auto setting = ms::public_key_setting(ms::parse_public_key(read_file(pub)));
  EXPECT_EQ(
      0, run_quietly(signer + " verify --public-key " + setting + " " + (dir_ / "a.msi").string()));
  // Cross-checks the signature with the minisign program only when it is installed.
  if (run_quietly("command -v minisign") == 0) {
    EXPECT_EQ(0, run_quietly("minisign -V -p " + pub + " -m " + (dir_ / "a.msi").string()));
  }

  // Changing the package content must make `verify` exit with 1, not with the usage code 2.
  write_file(dir_ / "a.msi", "installer!");
  EXPECT_EQ(1,
            run_quietly(signer + " verify --public-key " + pub + " " + (dir_ / "a.msi").string()));
}
