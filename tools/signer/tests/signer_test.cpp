// The kestrilo-signer program as a release maker runs it: keys, signatures and their checks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "kestrilo/formats/minisign.hpp"

namespace ms = kestrilo::minisign;
namespace fs = std::filesystem;

namespace {

void write(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string read(const fs::path& path) {
  std::stringstream text;
  text << std::ifstream(path, std::ios::binary).rdbuf();
  return text.str();
}

int run(const std::string& command) {
  const int status = std::system((command + " >/dev/null 2>&1 </dev/null").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Signer : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kestrilo-signer-XXXXXX";
    dir_ = mkdtemp(pattern);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

}  // namespace

TEST_F(Signer, MakesKeysSignsAndVerifies) {
  const auto signer = std::string(KESTRILO_SIGNER_PATH);
  const auto sec = (dir_ / "update.key").string();
  const auto pub = (dir_ / "update.pub").string();
  ASSERT_EQ(0, run(signer + " generate --secret-key " + sec + " --public-key " + pub));
  struct stat st {};
  ASSERT_EQ(0, ::stat(sec.c_str(), &st));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Never overwrites a key.
  EXPECT_NE(0, run(signer + " generate --secret-key " + sec + " --public-key " + pub));

  write(dir_ / "a.msi", "installer");
  ASSERT_EQ(0, run(signer + " sign --secret-key " + sec + " " + (dir_ / "a.msi").string()));
  EXPECT_EQ(0, run(signer + " verify --public-key " + pub + " " + (dir_ / "a.msi").string()));
  const auto setting = ms::public_key_setting(ms::parse_public_key(read(pub)));
  EXPECT_EQ(0, run(signer + " verify --public-key " + setting + " " + (dir_ / "a.msi").string()));
  if (run("command -v minisign") == 0) {
    EXPECT_EQ(0, run("minisign -V -p " + pub + " -m " + (dir_ / "a.msi").string()));
  }

  write(dir_ / "a.msi", "installer!");
  EXPECT_EQ(1, run(signer + " verify --public-key " + pub + " " + (dir_ / "a.msi").string()));
}
