// The one package-address rule of the service's release catalog and the desktop updater.
#include <gtest/gtest.h>

#include "kestrilo/formats/https_url.hpp"

namespace kestrilo::formats {
namespace {

TEST(HttpsUrl, AcceptsAbsoluteHttpsAddresses) {
  for (const char* good : {
           "https://cdn.example/Kestrilo_1.5.0_x64-setup.exe",
           "HTTPS://CDN.example/a.msi",
           "https://cdn.example",
           "https://cdn.example/",
           "https://cdn.example.:8443/a/b/c.zip?token=a%2Fb&x=1#part",
           "https://127.0.0.1:1/a",
           "https://[::1]:65535/a",
           "https://[2001:db8::7]/a",
           "https://[::ffff:192.0.2.1]/a",
           "https://svc.test/v1/releases/1.5.0/Kestrilo%20Setup.exe",
           "https://a_b.example/~user/!$&'()*+,;=:@/p",
       }) {
    EXPECT_TRUE(is_https_url(good)) << good;
  }
}

TEST(HttpsUrl, RefusesEveryOtherAddress) {
  for (const char* bad : {
           "",
           "https://",
           "https:///a",
           "https:/cdn.example/a",
           "https:cdn.example/a",
           "http://cdn.example/a.exe",       // plain http
           "ftp://cdn.example/a.exe",        //
           "//cdn.example/a.exe",            // relative to the feed's scheme
           "/v1/releases/1.5.0/a.exe",       // relative
           "Kestrilo-setup.exe",             //
           "https://user:pw@cdn.example/a",  // user information
           "https://@cdn.example/a",         //
           "https://cdn.example:0/a",        // no such port
           "https://cdn.example:65536/a",    //
           "https://cdn.example:/a",         // a colon without a port
           "https://cdn.example:44x/a",      //
           "https://cdn..example/a",         // an empty label
           "https://.cdn.example/a",         //
           "https://cdn.exa mple/a",         // blanks and controls
           "https://cdn.example/a b.exe",    //
           "https://cdn.example/a\tb",       //
           "https://cdn.example/a\nb",       //
           " https://cdn.example/a",         //
           "https://cdn.example/a%2",        // a broken escape
           "https://cdn.example/a%zz",       //
           "https://cdn.example/a\\b",       // characters outside the URI syntax
           "https://cdn.example/a\"b",       //
           "https://cdn.example/a<b>",       //
           "https://cdn.example/a#b#c",      //
           "https://cdn.ex\xc3\xa4mple/a",   // non-ASCII
           "https://cdn.example/\xc3\xa4",   //
           "https://[::1/a",                 // an unclosed address literal
           "https://[cdn.example]/a",        //
           "https://[::1]x/a",               //
           "https://cdn%2Eexample/a",        // an escape in the host
       }) {
    EXPECT_FALSE(is_https_url(bad)) << bad;
  }
}

}  // namespace
}  // namespace kestrilo::formats
