// The README's list of granted commands that answer "not supported" is the list the program
// answers so: every command of the grant is called on the application with its real plugins,
// and those that answer the not-supported text must be the ones the README names.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "app_plugins.hpp"
#include "deep_link.hpp"
#include "headless_app.hpp"
#include "kestrilo/shell/plugin.hpp"
#include "kestrilo/test_support/loopback_port.hpp"

namespace kestrilo {
namespace {

using shell::HeadlessBackend;
using shell::Json;

constexpr std::string_view kBegin = "<!-- not-supported:begin -->";
constexpr std::string_view kEnd = "<!-- not-supported:end -->";

// The commands between the README's markers: items "  - `<plugin>`: `<command>`, ...", whose
// lines may go on indented below them.
std::string readme_text() {
  std::ifstream in(KESTRILO_README);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::set<std::string> readme_list() {
  const std::string readme = readme_text();
  const auto begin = readme.find(kBegin);
  const auto end = readme.find(kEnd);
  if (begin == std::string::npos || end == std::string::npos || end < begin) return {};
  std::istringstream lines(readme.substr(begin + kBegin.size(), end - begin - kBegin.size()));
  const std::regex item(R"(^\s*- `([a-z-]+)`: (.*)$)");
  const std::regex name("`([a-z_]+)`");
  std::set<std::string> commands;
  std::string plugin;
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    std::string names = line;
    if (std::regex_match(line, m, item)) {
      plugin = m[1];
      names = m[2];
    }
    for (std::sregex_iterator it(names.begin(), names.end(), name), done; it != done; ++it) {
      commands.insert("plugin:" + plugin + "|" + (*it)[1].str());
    }
  }
  return commands;
}

// The list for `commands`, one item per plugin, as the README should name them.
std::string list_of(const std::set<std::string>& commands) {
  std::string out;
  std::string plugin;
  for (const auto& key : commands) {
    shell::PluginCommandName parts;
    if (!shell::split_plugin_command(key, parts)) continue;
    if (parts.plugin != plugin) {
      plugin = parts.plugin;
      out += "\n  - `" + plugin + "`: ";
    } else {
      out += ", ";
    }
    out += "`" + std::string(parts.command) + "`";
  }
  return out;
}

TEST(UnsupportedCommands, TheReadmeNamesEveryGrantedCommandThatAnswersNotSupported) {
  test::TempFolders folders;
  test::HeadlessApp app;
  app.builder.manage(DeepLinkState());
  add_plugins(app.builder);
  // The updater's feed on a loopback port where nothing listens: its check fails at once.
  const std::string feed =
      "https://127.0.0.1:" + std::to_string(test::free_loopback_port()) + "/v1/latest.json";
  app.adjust = [&](shell::Context& context) {
    context.config.plugins["updater"]["endpoints"] = {feed};
  };
  std::set<std::string> answered_not_supported;
  std::size_t granted = 0;
  auto code = app.run([&](HeadlessBackend& page, const shell::AppHandle& handle) {
    for (const auto& key : handle.context().authority.commands()) {
      ++granted;
      // It would start the test program again in place of this one; it restarts the program.
      if (key == "plugin:process|restart") continue;
      const auto reply = page.call("main", key, Json::object());
      EXPECT_NE(reply.value, "timed out") << key;
      if (!reply.ok && reply.value == shell::not_supported_text(key)) {
        answered_not_supported.insert(key);
      }
    }
  });
  ASSERT_TRUE(code.ok()) << code.error().message;
  EXPECT_EQ(granted, 124u);

  const std::string counted =
      std::to_string(answered_not_supported.size()) + " of the grant's " + std::to_string(granted);
  EXPECT_NE(readme_text().find(counted), std::string::npos)
      << "the README should count them as \"" << counted << "\"";
  EXPECT_EQ(readme_list(), answered_not_supported)
      << "the README's list (between " << kBegin << " and " << kEnd
      << ") should name:" << list_of(answered_not_supported);
}

}  // namespace
}  // namespace kestrilo
