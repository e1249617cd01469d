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
           // A stray "%" after the host is no reason to lose the origin.
           Case{"app://localhost/main/faq?q=100%", "app://localhost"},
           Case{"app://localhost/assets/logo.svg%zz", "app://localhost"},
           Case{"app://localhost/main/faq#50%", "app://localhost"},
           Case{"app://localhost/%/%%?%#%", "app://localhost"},
           Case{"app://localhost?q=%", "app://localhost"},
           Case{"app://localhost#%", "app://localhost"},
           Case{"app://localhost:/index.html", "app://localhost"},
           Case{"http://localhost:01420/x", "http://localhost:1420"},
           Case{"http://user:pa%ss@localhost:1420/", "http://localhost:1420"},
           Case{"http://localhost@evil.example/", "http://evil.example"},
           Case{"http://[::1]:8080/x", "http://[::1]:8080"},
           // No origin: no host, no scheme, or a port that is none.
           Case{"app:///index.html", ""},
           Case{"app:localhost/index.html", ""},
           Case{"1app://localhost/", ""},
           Case{"://localhost/", ""},
           Case{"http://localhost:14a0/", ""},
           Case{"http://localhost:65536/", ""},
           Case{"http://[::1/", ""},
           Case{"http://[::1]x/", ""},
           Case{"http://local host/", ""},
           Case{"", ""},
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
           Case{"app://localhost/main/faq?q=100%#50%", "/main/faq?q=100%"},
           Case{"app://localhost/assets/logo.svg%zz", "/assets/logo.svg%zz"},
           Case{"app://localhost?q=%", "/?q=%"},
       }) {
    EXPECT_EQ(raw_path_of(c.uri), c.path) << c.uri;
  }
}

}  // namespace
}  // namespace kestrilo::shell::gtk
