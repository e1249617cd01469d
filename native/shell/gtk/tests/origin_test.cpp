#include "origin.hpp"

#include <gtest/gtest.h>

namespace kestrilo::shell::gtk {
namespace {

TEST(Origin, ReadsSchemeHostAndPortOfTheAddress) {
  struct Case {
    const char* uri;
    const char* origin;
  };
  for (const Case& c : {
           Case{"app://localhost/index.html", "app://localhost"},
           Case{"APP://LocalHost/main/faq", "app://localhost"},
           Case{"http://localhost:1420/", "http://localhost:1420"},
           Case{"https://example.org/a?b#c", "https://example.org"},
           Case{"app://localhost.evil.example/", "app://localhost.evil.example"},
           Case{"about:blank", ""},
           Case{"data:text/html,<p>x</p>", ""},
           Case{"not a uri", ""},
       }) {
    EXPECT_EQ(origin_of(c.uri), c.origin) << c.uri;
  }
}

TEST(Origin, KeepsThePathEncodedWithItsQuery) {
  struct Case {
    const char* uri;
    const char* path;
  };
  for (const Case& c : {
           Case{"app://localhost/", "/"},
           Case{"app://localhost", "/"},
           Case{"app://localhost/assets/lo%67o.svg/", "/assets/lo%67o.svg/"},
           Case{"app://localhost/main/account?tab=1#top", "/main/account?tab=1"},
           Case{"app://localhost/a%2Fb", "/a%2Fb"},
       }) {
    EXPECT_EQ(raw_path_of(c.uri), c.path) << c.uri;
  }
}

}  // namespace
}  // namespace kestrilo::shell::gtk
