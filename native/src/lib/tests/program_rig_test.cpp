// The real program on the headless backend inside a network rig whose proxies are known by name:
// a check through check_proxies_native of a list where lines libcurl refuses come before and
// among working proxies.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "kestrilo/test_support/temp_folder.hpp"
#include "program_run.hpp"
#include "support/named_proxy_rig.hpp"

namespace kestrilo {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing_support::NamedProxyRig;

TEST(ProgramInRig, RefusedLinesLeaveEveryWorkingProxyAlive) {
  const auto why = NamedProxyRig::unavailable(KESTRILO_SERVICE_BINARY);
  if (!why.empty()) GTEST_SKIP() << why;
  NamedProxyRig rig("kr" + std::to_string(getpid()), KESTRILO_SERVICE_BINARY, 2);
  const test::TempFolder root;
  test::make_user_folders(root.path());

  std::vector<std::string> lines = {"127.0.0.1:65536", "127.0.0.1:108000",
                                    "127.0.0.1:\u0661\u0660\u0668\u0660", "a..b:1",
                                    "127.0.0.1:3129:u:p#x"};
  const std::size_t refused = lines.size();
  for (int k = 0; k < 20; ++k) lines.push_back(rig.live(k));
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(refused) + 10, "a..b:1");

  // The program runs inside the client's namespace: "ip netns exec" keeps the environment.
  test::ProgramRun program("ip", root.path() / "run");
  program.script({{{"invoke", "check_proxies_native"},
                   {"args",
                    {{"proxies", lines},
                     {"protocol", ""},
                     {"token", nullptr},
                     {"apiBaseUrl", NamedProxyRig::api_base()}}}},
                  {{"quit", 0}}});
  std::vector<std::string> args = rig.client({KESTRILO_PROGRAM});
  args.erase(args.begin());  // "ip" is the program the run starts
  program.start(args, test::headless_env(root.path(), program));
  ASSERT_EQ(program.wait(60s), 0) << program.err();
  const auto record = program.records();
  ASSERT_EQ(record.size(), 1u) << program.err();
  ASSERT_EQ(record[0].at("ok"), true) << record[0].dump();
  const json& entries = record[0].at("value");
  ASSERT_EQ(entries.size(), lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const json& res = entries[i].at("res");
    const bool working = lines[i].find(".live.test") != std::string::npos;
    EXPECT_EQ(res.at("error"), !working) << lines[i] << " " << res.dump();
    if (working) {
      EXPECT_EQ(res.value("ip", ""), rig.exit_address()) << lines[i];
    }
  }
}

}  // namespace
}  // namespace kestrilo
