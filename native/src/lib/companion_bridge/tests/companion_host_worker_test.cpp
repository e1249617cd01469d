/*
 * Tests companion_host_worker against a scripted host program found in the assets folder beside
 * this test executable. Each run names a script and a record file through environment variables
 * and calls the worker on the calling thread. The fake shell collects emitted payloads under a
 * mutex, and the run returns those events along with the text written to out and err. The cases
 * cover the sent frame, dropped and truncated frames, the size bound, an endless stream and the
 * two start-up failures.
 */
#include "kestrilo/companion_bridge/companion_host_worker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "kestrilo/platform/file_system.hpp"
#include "kestrilo/platform/known_folders.hpp"
#include "kestrilo/platform/text.hpp"
#include "kestrilo/test_support/scoped_env.hpp"
#include "kestrilo/test_support/temp_folder.hpp"

namespace kestrilo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ScopedEnv;

// Runs the worker against the scripted host beside this test program.
class WorkerTest : public testing::Test {
 public:
  struct Run {
    std::vector<json> events;
    std::string out;
    std::string err;
  };

  // The environment variables hold only for this call, which returns once the host's output ends;
  // by default one http proxy is sent with a token.
  Run run(const std::string& script, HostMessage message = {"http", {"1.2.3.4:80"}, "tok"}) {
    ScopedEnv script_env("KESTRILO_TEST_HOST_SCRIPT", script);
    ScopedEnv record_env("KESTRILO_TEST_HOST_RECORD", platform::path_to_utf8(record_));
    std::ostringstream out;
    std::ostringstream err;
    Run result;
    companion_host_worker(std::move(message), shell(result.events), out, err);
    result.out = out.str();
    result.err = err.str();
    return result;
  }

  // resources_ is read only when the worker asks for it, so a test can change it before run; the
  // mutex lets the endless test read events while the worker thread appends to them.
  CompanionHostShell shell(std::vector<json>& events) {
    return CompanionHostShell{
        [this] { return resources_; },
        [&events, this](json payload) {
          std::lock_guard lock(mutex_);
          events.push_back(std::move(payload));
        },
    };
  }

  // Reading the record file back shows the bytes the host received from the worker.
  std::string recorded() const {
    std::ifstream in(record_, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  test::TempFolder scratch_{"kestrilo-bridge"};
  const fs::path record_ = scratch_.path() / "received.bin";
  // The executable's own folder is the default resource folder, so the worker looks for
  // assets/KestriloHost.exe next to this test.
  platform::Result<fs::path> resources_ = platform::executable_dir();
  std::mutex mutex_;
};

constexpr const char* kSizeLinePrefix = "[run_kestrilo_async] Sending message to host (size: ";

TEST_F(WorkerTest, AHostThatWritesNothingGivesNoEvent) {
  const Run r = run("none");
  EXPECT_TRUE(r.events.empty());
  EXPECT_EQ(r.err, "");
  // rfind at position 0 checks that out starts with the size line.
  EXPECT_EQ(r.out.rfind(kSizeLinePrefix, 0), 0U);
}

TEST_F(WorkerTest, OneFrameGivesExactlyOneEventWithItsValue) {
  const Run r = run("one");
  ASSERT_EQ(r.events.size(), 1U);
  EXPECT_EQ(r.events[0].dump(), R"({"body":[{"uri":"1.2.3.4:80"}]})");
}

TEST_F(WorkerTest, TheHostReceivesOneFramedMessageAndTheSizeLineCountsItsText) {
  const std::string expected =
      R"({"message":"proxy-check","protocol":"socks5","proxies":[],"token":""})";
  // An empty proxy list and an empty token still give a full message: four header bytes, then the
  // JSON text whose length the size line reports.
  const Run r = run("echo", {"socks5", {}, ""});
  EXPECT_EQ(r.out, kSizeLinePrefix + std::to_string(expected.size()) + " bytes)\n");
  const std::string received = recorded();
  ASSERT_EQ(received.size(), expected.size() + 4) << "the input ends after one frame";
  EXPECT_EQ(received.substr(0, 4), frame_header(static_cast<std::uint32_t>(expected.size())));
  EXPECT_EQ(received.substr(4), expected);
  ASSERT_EQ(r.events.size(), 1U);
  EXPECT_EQ(r.events[0].dump(), expected);
}

TEST_F(WorkerTest, FramesThatHoldNoJsonValueAreDroppedAndTheNextIsRead) {
  // In each script the only frame that parses holds {"n":2}; the frames that do not parse give
  // neither an event nor an err line.
  for (const char* script : {"zero", "invalid"}) {
    const Run r = run(script);
    ASSERT_EQ(r.events.size(), 1U) << script;
    EXPECT_EQ(r.events[0].dump(), R"({"n":2})");
    EXPECT_EQ(r.err, "") << "dropped without a word";
  }
}

TEST_F(WorkerTest, PayloadsAreWrittenAgainInOrderWithTheLastOfARepeatedName) {
  const Run r = run("variants");
  ASSERT_EQ(r.events.size(), 3U);
  EXPECT_EQ(r.events[0].dump(), R"({"a":1})");
  EXPECT_EQ(r.events[1].dump(), "42");
  // Nested objects come out with their members sorted at every depth, and b keeps its last value.
  EXPECT_EQ(r.events[2].dump(), R"({"a":{"w":0,"z":[3,{"x":2,"y":1}]},"b":"last"})");
}

TEST_F(WorkerTest, ATruncatedFrameEndsTheRelayQuietly) {
  const Run r = run("truncated");
  // A frame cut short makes read_exact return false, which ends the relay with no err line.
  EXPECT_TRUE(r.events.empty());
  EXPECT_EQ(r.err, "");
}

TEST_F(WorkerTest, AnAnnouncedLengthAboveTheBoundEndsTheRelayWithOneLine) {
  const Run r = run("oversized");
  EXPECT_TRUE(r.events.empty());
  // 67108865 is one above MAX_REPLY_FRAME_BYTES (64 × 1024 × 1024 = 67108864), the smallest length
  // that trips the bound.
  EXPECT_EQ(r.err,
            "[run_kestrilo_async] Reply frame of 67108865 bytes exceeds the limit of 67108864 "
            "bytes; no further replies are read\n");
}

TEST_F(WorkerTest, AnEndlessStreamIsRelayedAsLongAsTheHostWrites) {
  // The host keeps writing numbered frames until the stop file exists; the worker runs on its own
  // thread so the test can watch the events grow.
  const fs::path stop = scratch_.path() / "stop";
  ScopedEnv script_env("KESTRILO_TEST_HOST_SCRIPT", "endless");
  ScopedEnv stop_env("KESTRILO_TEST_HOST_STOP", platform::path_to_utf8(stop));
  std::vector<json> events;
  std::atomic<bool> done{false};
  std::ostringstream out;
  std::ostringstream err;
  std::thread worker([&] {
    companion_host_worker({"http", {}, "t"}, shell(events), out, err);
    done = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      // Read under the same mutex that the fake shell appends under.
      if (events.size() >= 25) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // After 25 events the worker has not returned, because the host's output has not ended.
  EXPECT_FALSE(done) << "the worker waits while the host keeps writing";
  // Creating the stop file ends the host, its output closes and the worker returns.
  ASSERT_TRUE(platform::write_file(stop, "").ok());
  worker.join();
  // Frames arrive in the order written, numbered from 0.
  for (std::size_t i = 0; i < 25; ++i) EXPECT_EQ(events[i]["n"], i);
}

TEST_F(WorkerTest, AMissingHostGivesTheThreeSpawnLines) {
  // An assets folder that exists but is empty makes the spawn fail with OS error 2.
  resources_ = scratch_.path();
  std::filesystem::create_directories(scratch_.path() / "assets");  // there, but empty
  const Run r = run("one");
  const fs::path program = scratch_.path() / "assets" / "KestriloHost.exe";
  const std::string cause = platform::os_error(2).text();
  std::string quoted = platform::path_to_utf8(program);
  // Doubles each backslash, as the quoted path in the err line shows them; the search resumes two
  // past the insert to skip the doubled pair.
  for (std::size_t at = quoted.find('\\'); at != std::string::npos;
       at = quoted.find('\\', at + 2)) {
    quoted.insert(at, 1, '\\');
  }
  // A spawn failure gives three err lines, the last one without the tag, and nothing on out
  // because no message was sent.
  EXPECT_EQ(r.err, "[run_kestrilo_async] Failed to spawn KestriloHost: " + cause +
                       "\n[run_kestrilo_async] Binary path was: \"" + quoted +
                       "\"\nFailed to spawn KestriloHost: " + cause + "\n");
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.events.empty());
}

TEST_F(WorkerTest, NoResourceFolderGivesOneLineAndStartsNothing) {
  // A failed resource lookup stops the worker before any spawn, so only its one error line
  // appears.
  resources_ = platform::Error{"no folder for you", std::nullopt};
  const Run r = run("one");
  EXPECT_EQ(r.err, "Failed to get resource dir: no folder for you\n");
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.events.empty());
}

}  // namespace
}  // namespace kestrilo
