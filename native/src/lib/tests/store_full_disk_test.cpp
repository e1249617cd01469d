// The key-value store on a disk that is full for real: a small tmpfs mounted in a mount
// namespace of the test's own. A write the disk refuses leaves the store as it was before it:
// the next write needs room for its own change only, and the refused value is never saved.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "headless_app.hpp"
#include "kestrilo/shell/plugins.hpp"
#include "kestrilo/test_support/files.hpp"
#include "kestrilo/test_support/load_average.hpp"
#include "kestrilo/test_support/scoped_env.hpp"
#include "kestrilo/test_support/temp_folder.hpp"

namespace kestrilo::shell {
namespace {

namespace fs = std::filesystem;
using Reply = HeadlessBackend::Reply;

// A tmpfs of `bytes` on a folder of its own, mounted in a mount namespace that this process
// alone sees (so nothing of it reaches the machine's mounts), unmounted when it goes.
class SmallDisk {
 public:
  explicit SmallDisk(std::size_t bytes) : bytes_(bytes) {
    if (::geteuid() != 0) {
      skip_ = "only root can mount a file system of its own";
      return;
    }
    // Only a process of one thread may leave its mount namespace: this runs before the
    // application starts its threads.
    if (::unshare(CLONE_NEWNS) != 0) {
      failure_ = std::string("unshare: ") + std::strerror(errno);
      return;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      failure_ = std::string("making the mounts private: ") + std::strerror(errno);
      return;
    }
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", root_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                options.c_str()) != 0) {
      failure_ = std::string("mount tmpfs: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallDisk() {
    if (filler_ >= 0) ::close(filler_);
    if (mounted_) ::umount2(root_.path().c_str(), MNT_DETACH);
  }
  const std::string& skip() const { return skip_; }
  const std::string& failure() const { return failure_; }
  const fs::path& root() const { return root_.path(); }
  std::size_t size() const { return bytes_; }

  // Fills what is left of the disk, to the last byte, with a file of its own; answers its size.
  std::size_t fill() {
    if (filler_ < 0) filler_ = ::open((root() / "filler").c_str(), O_WRONLY | O_CREAT, 0600);
    ::lseek(filler_, 0, SEEK_END);
    const std::string chunk(4096, 'f');
    for (std::size_t step = chunk.size(); step > 0; step /= 2) {
      while (::write(filler_, chunk.data(), step) == static_cast<ssize_t>(step)) {
      }
    }
    return static_cast<std::size_t>(::lseek(filler_, 0, SEEK_END));
  }
  // Gives `bytes` of the filler back.
  void free(std::size_t bytes) {
    const off_t size = ::lseek(filler_, 0, SEEK_END);
    ASSERT_EQ(::ftruncate(filler_, size - static_cast<off_t>(bytes)), 0) << std::strerror(errno);
  }

 private:
  std::size_t bytes_;
  test::TempFolder root_{"kestrilo-full-disk"};
  std::string skip_, failure_;
  bool mounted_ = false;
  int filler_ = -1;
};

Json at(const char* key) { return {{"path", "settings.json"}, {"key", key}}; }
Json setting(const char* key, Json value) {
  Json args = at(key);
  args["value"] = std::move(value);
  return args;
}
std::string text(const Reply& r) { return r.value.is_string() ? r.value.get<std::string>() : ""; }

TEST(StoreOnAFullDisk, ARefusedWriteLeavesTheStoreAsItWasAndLaterWritesSucceed) {
  SmallDisk disk(256 * 1024);
  if (!disk.skip().empty()) GTEST_SKIP() << disk.skip();
  ASSERT_TRUE(disk.failure().empty()) << disk.failure();
  const test::ScopedEnv data("XDG_DATA_HOME", (disk.root() / "data").string());
  const test::ScopedEnv config("XDG_CONFIG_HOME", (disk.root() / "config").string());
  const fs::path dir = disk.root() / "data" / "com.orvalis.kestrilo";
  const std::string big(64 * 1024, 'b');

  test::HeadlessApp app;
  app.builder.plugin(plugins::store());
  auto code = app.run([&](HeadlessBackend& page, const AppHandle&) {
    ASSERT_TRUE(page.call("main", "plugin:store|set", setting("a", "first")).ok);
    const std::size_t filler = disk.fill();

    // The disk is full: the big value is refused and not kept.
    Reply refused = page.call("main", "plugin:store|set", setting("big", big));
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(text(refused).find("No space left on device"), std::string::npos) << text(refused);
    EXPECT_EQ(page.call("main", "plugin:store|get", at("big")).value,
              Json::array({nullptr, false}));
    Reply small_while_full = page.call("main", "plugin:store|set", setting("b", "second"));
    EXPECT_FALSE(small_while_full.ok);

    // Room for a small store, not for the big value: the next small write succeeds.
    const std::size_t freed = 16 * 1024;
    disk.free(freed);
    Reply after_room = page.call("main", "plugin:store|set", setting("b", "second"));
    EXPECT_TRUE(after_room.ok) << text(after_room);
    const Json saved = Json::parse(test::read_file(dir / "settings.json"));
    EXPECT_EQ(saved, Json({{"a", "first"}, {"b", "second"}}));

    // A delete and a clear refused on the full disk take nothing away.
    disk.fill();
    EXPECT_FALSE(page.call("main", "plugin:store|delete", at("a")).ok);
    EXPECT_FALSE(page.call("main", "plugin:store|clear", {{"path", "settings.json"}}).ok);
    EXPECT_EQ(page.call("main", "plugin:store|get", at("a")).value, Json::array({"first", true}));
    EXPECT_EQ(page.call("main", "plugin:store|length", {{"path", "settings.json"}}).value, 2);
    disk.free(freed);
    EXPECT_TRUE(page.call("main", "plugin:store|save", {{"path", "settings.json"}}).ok);
    EXPECT_TRUE(page.call("main", "plugin:store|delete", at("b")).ok);

    std::printf(
        "full disk: a tmpfs of %zu KiB, filled with %zu bytes; a set of %zu bytes refused (%s); "
        "a set of 6 bytes refused while full; after %zu bytes were freed the set of 6 bytes "
        "succeeded and the file held %zu keys, without the refused one (%s)\n",
        disk.size() / 1024, filler, big.size(), text(refused).c_str(), freed, saved.size(),
        test::load_average_text().c_str());
  });
  ASSERT_TRUE(code.ok()) << code.error().message;
  EXPECT_EQ(Json::parse(test::read_file(dir / "settings.json")), Json({{"a", "first"}}));
  for (const auto& entry : fs::directory_iterator(dir)) {
    EXPECT_EQ(entry.path().filename(), "settings.json") << "a refused write left a file behind";
  }
}

}  // namespace
}  // namespace kestrilo::shell
