/*
 * Tests a PermissionAuthority built from the app's default capability and a list of origins it
 * treats as local. The grant is checked in four ways: its size and per-plugin command counts,
 * which commands it admits from which window and origin, which URLs the opener may open, and
 * whether it refuses malformed capability text. wildcard_match is checked on its own with stars
 * and question marks. Every refusal must come back with ErrorKind::denied.
 */
#include <gtest/gtest.h>

#include <map>

#include "kestrilo/config/app_config.hpp"
#include "kestrilo/shell/bridge_protocol.hpp"
#include "kestrilo/shell/permissions.hpp"

namespace kestrilo::shell {
namespace {

// origins lists the origins the grant treats as local; by default it holds only kLocalOrigin.
PermissionAuthority real_grant(std::vector<std::string> origins = {std::string(kLocalOrigin)}) {
  auto authority =
      PermissionAuthority::from_capability(config::default_capability(), std::move(origins));
  EXPECT_TRUE(authority.ok()) << (authority ? "" : authority.error().message);
  return std::move(authority).value();
}

// The per-plugin counts add up to the total: 8+1+1+4+10+5+22+1+8+1+1+14+12+4+4+28 = 124.
TEST(PermissionGrant, Holds124EntriesInTheirPluginCounts) {
  auto grant = real_grant();
  EXPECT_EQ(grant.entry_count(), 124u);
  std::map<std::string, int> per_plugin;
  for (const auto& key : grant.commands()) {
    PluginCommandName name;
    // Each command key must split into a plugin and a command name; only the plugin part is
    // counted.
    ASSERT_TRUE(split_plugin_command(key, name)) << key;
    ++per_plugin[std::string(name.plugin)];
  }
  const std::map<std::string, int> expected = {
      {"app", 8},   {"deep-link", 1}, {"dialog", 1},    {"event", 4},
      {"fs", 10},   {"image", 5},     {"menu", 22},     {"opener", 1},
      {"path", 8},  {"process", 1},   {"resources", 1}, {"store", 14},
      {"tray", 12}, {"updater", 4},   {"webview", 4},   {"window", 28}};
  EXPECT_EQ(per_plugin, expected);
  EXPECT_EQ(grant.opener_patterns(),
            (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
}

struct AdmitCase {
  std::string command;
  std::string window;
  std::string origin;
  bool admitted;
};

class PermissionAdmission : public testing::TestWithParam<AdmitCase> {};

TEST_P(PermissionAdmission, FollowsTheGrant) {
  // Built once and shared by every case, since the grant is the same for all of them.
  static const PermissionAuthority grant = real_grant();
  const auto& c = GetParam();
  // The second argument names the caller: the window label, then the origin.
  auto result = grant.admit(c.command, {c.window, c.origin});
  EXPECT_EQ(result.ok(), c.admitted) << c.command << " from " << c.window << " at " << c.origin;
  if (!result.ok()) {
    EXPECT_EQ(result.error().kind, ErrorKind::denied);
  }
}

constexpr const char* kLocal = "app://localhost";

// Window commands that only read are admitted, while ones that change the window are refused.
// Reading files, opening paths, ending the process and several dialogs are refused. Any window
// other than main, or any origin other than the local one, is refused, and a command name with a
// different case or a trailing blank does not match.
INSTANTIATE_TEST_SUITE_P(
    Cases, PermissionAdmission,
    testing::Values(
        // what the page uses
        AdmitCase{"plugin:event|listen", "main", kLocal, true},
        AdmitCase{"plugin:dialog|save", "main", kLocal, true},
        AdmitCase{"plugin:fs|write_text_file", "main", kLocal, true},
        AdmitCase{"plugin:opener|open_url", "main", kLocal, true},
        AdmitCase{"plugin:updater|download_and_install", "main", kLocal, true},
        AdmitCase{"plugin:process|restart", "main", kLocal, true},
        AdmitCase{"plugin:deep-link|get_current", "main", kLocal, true},
        AdmitCase{"plugin:webview|internal_toggle_devtools", "main", kLocal, true},
        // queries of the window are admitted, changes are not
        AdmitCase{"plugin:window|inner_size", "main", kLocal, true},
        AdmitCase{"plugin:window|outer_position", "main", kLocal, true},
        AdmitCase{"plugin:window|show", "main", kLocal, false},
        AdmitCase{"plugin:window|hide", "main", kLocal, false},
        AdmitCase{"plugin:window|set_size", "main", kLocal, false},
        AdmitCase{"plugin:window|close", "main", kLocal, false},
        AdmitCase{"plugin:webview|create_webview", "main", kLocal, false},
        // no file can be read, no path opened, the process cannot be ended
        AdmitCase{"plugin:fs|read_text_file", "main", kLocal, false},
        AdmitCase{"plugin:fs|read_file", "main", kLocal, false},
        AdmitCase{"plugin:fs|read_dir", "main", kLocal, false},
        AdmitCase{"plugin:fs|exists", "main", kLocal, false},
        AdmitCase{"plugin:opener|open_path", "main", kLocal, false},
        AdmitCase{"plugin:opener|reveal_item_in_dir", "main", kLocal, false},
        AdmitCase{"plugin:process|exit", "main", kLocal, false},
        AdmitCase{"plugin:dialog|open", "main", kLocal, false},
        AdmitCase{"plugin:dialog|message", "main", kLocal, false},
        AdmitCase{"plugin:dialog|confirm", "main", kLocal, false},
        AdmitCase{"plugin:deep-link|register", "main", kLocal, false},
        // only window "main", only the local origin, names compared exactly
        AdmitCase{"plugin:event|listen", "second", kLocal, false},
        AdmitCase{"plugin:event|listen", "mainx", kLocal, false},
        AdmitCase{"plugin:event|listen", "main", "https://kestrilo.example", false},
        AdmitCase{"plugin:event|listen", "main", "http://localhost:1420", false},
        AdmitCase{"plugin:event|listen", "main", "app://localhost.evil", false},
        AdmitCase{"plugin:Event|listen", "main", kLocal, false},
        AdmitCase{"plugin:event|listen ", "main", kLocal, false}));

// An extra origin counts as local only for the grant that was given it: a different port is
// refused, and the default grant does not treat it as local.
TEST(PermissionGrant, DevelopmentServerCountsAsLocalOnlyWhenGiven) {
  auto dev = real_grant({std::string(kLocalOrigin), "http://localhost:1420"});
  EXPECT_TRUE(dev.admit("plugin:event|listen", {"main", "http://localhost:1420"}).ok());
  EXPECT_FALSE(dev.admit("plugin:event|listen", {"main", "http://localhost:1421"}).ok());
  EXPECT_FALSE(real_grant().is_local_origin("http://localhost:1420"));
}

TEST(PermissionGrant, OpenerScopeAdmitsTheFourPatternsOnly) {
  auto grant = real_grant();
  for (const char* url : {"https://kestrilo.example/download", "http://127.0.0.1:8787/legal",
                          "mailto:support@kestrilo.example", "tel:+15550100", "https://"}) {
    EXPECT_TRUE(grant.opener_allows(url)) << url;
  }
  for (const char* url :
       {"file:///etc/passwd", "javascript:alert(1)", "ftp://x.example", "HTTPS://kestrilo.example",
        "kestrilo://main", " https://x.example", "data:text/html,x", ""}) {
    EXPECT_FALSE(grant.opener_allows(url)) << url;
  }
}

// Each text is refused: one is not JSON, one repeats a permission, one has an identifier without a
// colon, one uses a deny form, one lists no windows, one has local set to false, and one has an
// object entry with an empty allow list.
TEST(PermissionGrant, RefusesMalformedCapabilities) {
  const std::vector<std::string> bad = {
      "not json",
      R"({"local": true, "windows": ["main"], "permissions": ["fs:allow-write", "fs:allow-write"]})",
      R"({"local": true, "windows": ["main"], "permissions": ["fs-write"]})",
      R"({"local": true, "windows": ["main"], "permissions": ["fs:deny-write"]})",
      R"({"local": true, "windows": [], "permissions": []})",
      R"({"local": false, "windows": ["main"], "permissions": []})",
      R"({"local": true, "windows": ["main"], "permissions": [{"identifier": "fs:allow-write", "allow": []}]})",
  };
  for (const auto& text : bad) {
    EXPECT_FALSE(PermissionAuthority::from_capability(text, {}).ok()) << text;
  }
}

// * matches any run of characters, including none, and ? matches exactly one; the whole text must
// match, so main does not match main2.
TEST(WildcardMatch, MatchesStarsAndQuestionMarks) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  for (const auto& c : std::vector<Case>{{"main", "main", true},
                                         {"main", "main2", false},
                                         {"*", "", true},
                                         {"ma*", "main", true},
                                         {"*in", "main", true},
                                         {"m?in", "main", true},
                                         {"m?in", "min", false},
                                         {"a*b*c", "axxbyyc", true},
                                         {"a*b*c", "axxbyy", false},
                                         {"https://*", "http://x", false}}) {
    EXPECT_EQ(wildcard_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
  }
}

}  // namespace
}  // namespace kestrilo::shell
