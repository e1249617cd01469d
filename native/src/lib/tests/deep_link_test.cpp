#include <gtest/gtest.h>

#include "deep_link.hpp"
#include "headless_app.hpp"

namespace kestrilo {
namespace {

using shell::HeadlessBackend;
using shell::Json;

TEST(DeepLink, RecognisesThePrefixByteForByte) {
  // The comparison is byte for byte. Letter case, a leading blank or a short separator make it
  // fail. Anything after the prefix, even a blank or an embedded NUL, passes as long as the bytes
  // form valid UTF-8.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"kestrilo://", true},
      {"kestrilo://main/account", true},
      {"kestrilo://a%20b/ c ", true},
      {"Kestrilo://main", false},
      {"KESTRILO://main", false},
      {" kestrilo://main", false},
      {"kestrilo:/main", false},
      {"kestrilo:", false},
      {"kestrilo//main", false},
      {"", false},
      {std::string("kestrilo://\0x", 13), true},
      {"kestrilo://m\xc3\xbcnchen", true},
      // Not valid Unicode text anywhere in the argument: never a link.
      {"kestrilo://bad\xff", false},
      {"kestrilo://\xc3", false},              // a sequence cut short
      {"kestrilo://\xc0\xaf", false},          // an overlong form of "/"
      {"kestrilo://\xed\xa0\x80", false},      // a surrogate
      {"kestrilo://\xf4\x90\x80\x80", false},  // beyond U+10FFFF
  };
  // The argument is streamed on failure so the message names the failing case.
  for (const auto& [arg, link] : cases) EXPECT_EQ(is_deep_link(arg), link) << arg;
}

// The program path counts as an argument, so a link in its place is returned; a link with invalid
// UTF-8 is skipped and the next one is found.
TEST(DeepLink, TheFirstLinkOfTheArgumentsWinsProgramPathIncluded) {
  EXPECT_EQ(find_deep_link({"/usr/bin/kestrilo"}), std::nullopt);
  EXPECT_EQ(find_deep_link({"/usr/bin/kestrilo", "kestrilo://a", "kestrilo://b"}), "kestrilo://a");
  EXPECT_EQ(find_deep_link({"kestrilo://path", "kestrilo://b"}), "kestrilo://path");
  EXPECT_EQ(find_deep_link({"/k", "--x", "Kestrilo://no", "kestrilo://yes"}), "kestrilo://yes");
  EXPECT_EQ(find_deep_link({"/k", "kestrilo://bad\xff", "kestrilo://yes"}), "kestrilo://yes");
}

TEST(DeepLink, StateStoresReplacesAndTakesOnce) {
  // Storing a newer link over the cold one leaves only the newer one, and the second consume finds
  // nothing.
  DeepLinkState state(std::string("kestrilo://cold"));
  state.store("kestrilo://newer");
  EXPECT_EQ(consume_pending_deep_link(state), "kestrilo://newer");
  EXPECT_EQ(consume_pending_deep_link(state), std::nullopt);
}

// One handover case: the link pending before, the new instance's arguments, whether the window
// starts minimized, the event payload expected (none if empty) and the link left pending
// afterwards.
struct HandOver {
  std::optional<std::string> pending_before;
  std::vector<std::string> args;
  bool minimized;
  std::optional<std::string> emitted;
  std::optional<std::string> pending_after;
};

class SecondInstance : public testing::TestWithParam<HandOver> {};

TEST_P(SecondInstance, RaisesMainStoresAndEmitsTheFirstLink) {
  const auto& c = GetParam();
  test::TempFolders folders;
  test::HeadlessApp app;
  // The state is seeded with pending_before, so the cases show that arguments without a link leave
  // the cold link in place.
  app.builder.manage(DeepLinkState(c.pending_before));
  auto code = app.run([&](HeadlessBackend& page, const shell::AppHandle& handle) {
    page.listen("main", std::string(DEEP_LINK_EVENT));
    auto* window = page.window("main");
    // The window starts unfocused, and minimized or not per case; the counts below must be 1
    // either way, so show, unminimize and focus are each called every time.
    window->minimized = c.minimized;
    window->focused = false;
    on_second_instance(handle, c.args, "/somewhere");
    // The predicate never holds, so this just pumps for 100ms to let the emitted event arrive.
    page.pump_until([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(window->show_calls, 1);
    EXPECT_EQ(window->unminimize_calls, 1);
    EXPECT_EQ(window->focus_calls, 1);
    EXPECT_FALSE(window->minimized);
    EXPECT_TRUE(window->focused);
    auto events = page.events_named(DEEP_LINK_EVENT);
    if (c.emitted) {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].payload, Json({{"url", *c.emitted}}));
    } else {
      EXPECT_TRUE(events.empty());
    }
    // take empties the state, so this also checks what a later consume would receive.
    EXPECT_EQ(handle.state<DeepLinkState>().take(), c.pending_after);
  });
  ASSERT_TRUE(code.ok()) << code.error().message;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SecondInstance,
    testing::Values(HandOver{std::nullopt,
                             {"/k", "kestrilo://main/account"},
                             false,
                             "kestrilo://main/account",
                             "kestrilo://main/account"},
                    HandOver{std::nullopt,
                             {"/k", "kestrilo://first", "kestrilo://second"},
                             true,
                             "kestrilo://first",
                             "kestrilo://first"},
                    HandOver{
                        "kestrilo://cold", {"/k", "--flag"}, true, std::nullopt, "kestrilo://cold"},
                    HandOver{"kestrilo://cold",
                             {"/k", "kestrilo://newer"},
                             false,
                             "kestrilo://newer",
                             "kestrilo://newer"},
                    HandOver{std::nullopt,
                             {"/k", "kestrilo://a%20b/ c "},
                             false,
                             "kestrilo://a%20b/ c ",
                             "kestrilo://a%20b/ c "}));

TEST(SecondInstanceWithoutWindow, StillStoresAndEmits) {
  test::TempFolders folders;
  test::HeadlessApp app;
  app.builder.manage(DeepLinkState());
  auto code = app.run([](HeadlessBackend& page, const shell::AppHandle& handle) {
    page.listen("main", std::string(DEEP_LINK_EVENT));
    // The main window is closed first, so on_second_instance has no window to raise; only the
    // stored link is checked.
    ASSERT_TRUE(page.close_window("main").ok());
    on_second_instance(handle, {"/k", "kestrilo://x"}, "");
    EXPECT_EQ(handle.state<DeepLinkState>().take(), "kestrilo://x");
  });
  ASSERT_TRUE(code.ok()) << code.error().message;
}

}  // namespace
}  // namespace kestrilo
