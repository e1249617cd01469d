// The service's pure pieces: routing, address blocks, client addresses, the time-zone table, the
// risk heuristic and the address database reader.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>

#include "exec/work_pool.hpp"
#include "geo/geo_database.hpp"
#include "geo/risk_assessment.hpp"
#include "geo/zone_table.hpp"
#include "http/client_address.hpp"
#include "http/open_files.hpp"
#include "kestrilo/formats/mmdb_writer.hpp"
#include "kestrilo/test_support/files.hpp"
#include "kestrilo/test_support/temp_folder.hpp"
#include "network/ip_network.hpp"
#include "routing/router.hpp"

namespace kestrilo::online {
namespace {

namespace http = boost::beast::http;
namespace ip = boost::asio::ip;

// Registers a literal route and a parameter route with the same prefix, so the literal
// "/api/auth/user" must win over ":operation" when both could match.
TEST(Router, MatchesLiteralsBeforeParametersAndReportsAllowedMethods) {
  Router router;
  int hit = 0;
  router.get("/api/auth/user", [&](const RequestContext&) {
    hit = 1;
    return Response::no_content();
  });
  router.get("/api/auth/:operation", [&](const RequestContext&) {
    hit = 2;
    return Response::no_content();
  });
  router.del("/api/auth/account/:id", [&](const RequestContext&) {
    hit = 3;
    return Response::no_content();
  });

  auto user = router.match(http::verb::get, "/api/auth/user");
  ASSERT_TRUE(user && user->handler);
  HttpRequest request;
  // Only the request field matters here; the seven empty fields let the handler be invoked
  // directly, so the hit counter proves which route the match picked.
  RequestContext context{request, {}, {}, {}, {}, {}, {}, {}};
  (*user->handler)(context);
  EXPECT_EQ(hit, 1);

  // A doubled leading slash and a trailing slash still match, and the ":operation" segment
  // captures "signin" without the slashes.
  auto other = router.match(http::verb::get, "//api/auth/signin/");
  ASSERT_TRUE(other && other->handler);
  EXPECT_EQ(other->path_params.at("operation"), "signin");

  auto account = router.match(http::verb::delete_, "/api/auth/account/42");
  ASSERT_TRUE(account && account->handler);
  EXPECT_EQ(account->path_params.at("id"), "42");

  // A path that exists only under another method still yields a match, but with a null handler and
  // the allowed methods listed. This differs from the empty result for a path no route knows.
  auto wrong_method = router.match(http::verb::post, "/api/auth/account/42");
  ASSERT_TRUE(wrong_method);
  EXPECT_EQ(wrong_method->handler, nullptr);
  EXPECT_EQ(wrong_method->allowed, std::vector<http::verb>{http::verb::delete_});

  // One segment too many matches nothing: a parameter takes exactly one segment.
  EXPECT_FALSE(router.match(http::verb::get, "/api/auth/account/42/more"));
  // HEAD is served by the GET route.
  EXPECT_TRUE(router.match(http::verb::head, "/api/auth/user")->handler);
  // Registering the same method and path twice throws rather than replacing the first handler.
  EXPECT_THROW(router.get("/api/auth/user", [](const RequestContext&) { return Response{}; }),
               std::logic_error);
}

TEST(WorkPool, RunsEveryQueuedJobAndRefusesBeyondItsQueue) {
  // As this test uses it: one worker thread and room for two waiting jobs.
  WorkPool pool("test", 1, 2);
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  std::promise<void> running;
  std::atomic<int> ran{0};
  // The first job reports that it runs, then blocks on the shared future. This holds the only
  // thread, so the next posts can only queue.
  ASSERT_TRUE(pool.try_post([&] {
    running.set_value();
    released.wait();
    ++ran;
  }));
  running.get_future().wait();  // the one thread is busy from here on
  EXPECT_TRUE(pool.try_post([&] { ++ran; }));
  EXPECT_TRUE(pool.try_post([&] { ++ran; }));
  EXPECT_FALSE(pool.try_post([&] { ++ran; })) << "two wait already";
  release.set_value();
  // Released before stopping, so ran reaching 3 shows stop() finishes the two queued jobs instead
  // of dropping them.
  pool.stop();
  EXPECT_EQ(ran, 3) << "stopping runs what was queued";
  EXPECT_FALSE(pool.try_post([&] { ++ran; })) << "a stopped pool takes nothing";
}

TEST(OpenFiles, ConnectionsStayBelowTheLimitWithRoomForTheRest) {
  struct Case {
    std::size_t configured;
    std::uint64_t limit;
    std::size_t in_use;
    std::size_t cap;
  };
  // Expected cap is the smaller of the configured count and the limit, minus the larger of an
  // eighth of the limit or 64, minus descriptors in use, but never below 1. For example, 1024 −
  // 128 − 24 = 872, 256 − 64 − 24 = 168, and 100000 − 12500 − 30000 = 57500. For 64, 64 − 64 − 24
  // is negative, giving 1.
  for (const Case c : {
           Case{16384, 1024, 24, 872},          // the common default: an eighth kept apart
           Case{16384, 1048576, 24, 16384},     // a raised limit: the configuration holds
           Case{500, 1024, 24, 500},            //
           Case{100000, 100000, 30000, 57500},  // much in use already
           Case{16384, 256, 24, 168},           // at least 64 kept apart
           Case{16384, 64, 24, 1},              // nothing left: one all the same
           Case{0, 1024, 24, 1},                //
       }) {
    EXPECT_EQ(connection_cap(c.configured, c.limit, c.in_use), c.cap)
        << c.configured << " " << c.limit << " " << c.in_use;
  }
  // Called twice, so the second call starts from the already raised limit; in both, the soft limit
  // never ends below the value found before.
  EXPECT_GE(raise_open_file_limit().soft, raise_open_file_limit().before);
  // The standard streams alone already hold three descriptors.
  EXPECT_GT(open_descriptors(), 2u);
}

TEST(IpNetwork, ContainsByPrefix) {
  const auto v4 = IpNetwork::parse("10.0.0.0/8");
  EXPECT_TRUE(v4.contains(ip::make_address("10.255.0.1")));
  EXPECT_FALSE(v4.contains(ip::make_address("11.0.0.1")));
  EXPECT_TRUE(v4.contains(ip::make_address("::ffff:10.1.1.1")));  // dual-stack peers
  const auto v6 = IpNetwork::parse("fd00::/8");
  EXPECT_TRUE(v6.contains(ip::make_address("fd12::1")));
  EXPECT_FALSE(v6.contains(ip::make_address("10.0.0.1")));
  // An address without a prefix parses as a single-host network.
  EXPECT_TRUE(IpNetwork::parse("192.0.2.7").contains(ip::make_address("192.0.2.7")));
  EXPECT_FALSE(IpNetwork::parse("192.0.2.7").contains(ip::make_address("192.0.2.8")));
  EXPECT_TRUE(IpNetwork::parse("172.16.0.0/12").contains(ip::make_address("172.31.255.255")));
  EXPECT_FALSE(IpNetwork::parse("172.16.0.0/12").contains(ip::make_address("172.32.0.0")));
  // A prefix over 32, a non-address, an empty prefix and a non-numeric prefix all throw.
  for (const auto* bad : {"10.0.0.0/33", "nonsense", "10.0.0.0/", "10.0.0.0/x"}) {
    EXPECT_THROW(IpNetwork::parse(bad), std::invalid_argument) << bad;
  }
}

TEST(ClientAddress, ForwardedHeaderFormsAndMultipleLines) {
  // Peers in 127/8 and 10/8 are trusted proxies, and only the named header is read.
  const ClientAddressResolver resolver(
      {IpNetwork::parse("127.0.0.0/8"), IpNetwork::parse("10.0.0.0/8")}, "X-Forwarded-For");
  HttpRequest request;
  request.insert("X-Forwarded-For", "198.51.100.1");
  request.insert("X-Forwarded-For", "[2001:db8::1]:443, 10.0.0.2:8080");
  EXPECT_EQ(resolver.resolve(request, ip::make_address("127.0.0.1")).to_string(), "2001:db8::1");
  // From an untrusted peer nothing is believed.
  EXPECT_EQ(resolver.resolve(request, ip::make_address("203.0.113.9")).to_string(), "203.0.113.9");
  HttpRequest none;
  // Without the header the peer itself is returned, with the IPv4-mapped form reduced to plain
  // IPv4.
  EXPECT_EQ(resolver.resolve(none, ip::make_address("::ffff:127.0.0.1")).to_string(), "127.0.0.1");
}

TEST(ZoneTable, OnlyZoneOrNearestPlace) {
  // Lines are tab-separated: country, coordinates as ±DDMM or ±DDMMSS pairs, zone, and an optional
  // comment. Lines starting with "#" are skipped.
  const auto table = ZoneTable::parse(
      "# comment\n"
      "NL\t+5222+00454\tEurope/Amsterdam\n"
      "US\t+404251-0740023\tAmerica/New_York\tEastern\n"
      "US\t+394421-1045903\tAmerica/Denver\tMountain\n"
      "US\t+340308-1181434\tAmerica/Los_Angeles\tPacific\n");
  // A country with one zone needs no coordinates.
  EXPECT_EQ(table.zone_for("NL", std::nullopt, std::nullopt), "Europe/Amsterdam");
  // 37.42, −122.08 lies nearer Los Angeles (34.05, −118.24) than Denver (39.74, −104.98).
  EXPECT_EQ(table.zone_for("US", 37.42, -122.08), "America/Los_Angeles");
  EXPECT_EQ(table.zone_for("US", 40.0, -105.0), "America/Denver");
  // With several zones and no coordinates there is no answer, rather than a guess.
  EXPECT_EQ(table.zone_for("US", std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(table.zone_for("ZZ", 1.0, 1.0), std::nullopt);
}

TEST(RiskHeuristic, AddsUpWhatItSees) {
  // ASN 64500 is listed here, so the hosting record is flagged by number and the cloud record only
  // by its organization name.
  const RiskHeuristic risk({64500});
  GeoRecord placed;
  placed.country_code = "NL";
  GeoRecord hosting = placed;
  hosting.asn = 64500;
  GeoRecord cloud = placed;
  cloud.as_organization = "Example Cloud Hosting B.V.";
  const GeoRecord unknown;
  struct Case {
    const char* address;
    const GeoRecord& location;
    bool forwarding;
    double score;
    const char* quality;
  };
  for (const auto& c : std::vector<Case>{{"81.2.69.1", placed, false, 0.10, "high"},
                                         {"81.2.69.1", placed, true, 0.30, "high"},
                                         {"81.2.69.1", unknown, false, 0.25, "high"},
                                         {"81.2.69.1", hosting, false, 0.45, "medium"},
                                         {"81.2.69.1", cloud, true, 0.65, "low"},
                                         {"127.0.0.1", unknown, false, 0.60, "medium"},
                                         {"192.168.1.1", unknown, true, 0.80, "low"},
                                         {"fe80::1", hosting, true, 1.0, "low"},
                                         {"100.64.0.1", unknown, false, 0.60, "medium"}}) {
    const auto result = risk.assess({ip::make_address(c.address), c.location, c.forwarding});
    EXPECT_DOUBLE_EQ(result.score, c.score) << c.address;
    EXPECT_EQ(result.quality, c.quality) << c.address;
  }
}

TEST(GeoDatabase, ReadsBothLayoutsFromAWrittenDatabase) {
  mmdb::Writer writer("Test-City");
  // Flat keys here, nested country/city/location maps in the next insert; the reader must handle
  // both.
  writer.insert("81.2.69.0/24", {{"country_code", "GB"},
                                 {"city", "London"},
                                 {"timezone", ""},
                                 {"latitude", 51.5},
                                 {"longitude", -0.12}});
  // The /25 sits inside the /24, so addresses from .128 up get this more specific record instead.
  writer.insert("81.2.69.128/25", {{"country", {{"iso_code", "IE"}}},
                                   {"city", {{"names", {{"en", "Dublin"}}}}},
                                   {"location", {{"time_zone", "Europe/Dublin"}}},
                                   {"autonomous_system_number", 65000}});
  writer.insert("2001:db8:1::/48", {{"country_code", "FR"}});
  const kestrilo::test::TempFolder folder("kestrilo-unit-geo");
  const auto path = folder / "geo.mmdb";
  kestrilo::test::write_file(path, writer.serialize());
  const GeoDatabase db(path);
  std::filesystem::remove(path);  // memory-mapped: stays readable

  const auto london = db.lookup(ip::make_address("81.2.69.3"));
  ASSERT_TRUE(london);
  EXPECT_EQ(london->country_code, "GB");
  EXPECT_EQ(london->city, "London");
  EXPECT_EQ(london->timezone, std::nullopt);  // empty text counts as absent
  EXPECT_DOUBLE_EQ(*london->latitude, 51.5);

  const auto dublin = db.lookup(ip::make_address("81.2.69.200"));
  ASSERT_TRUE(dublin);
  EXPECT_EQ(dublin->country_code, "IE");
  EXPECT_EQ(dublin->city, "Dublin");
  EXPECT_EQ(dublin->timezone, "Europe/Dublin");
  EXPECT_EQ(dublin->asn, 65000u);

  EXPECT_EQ(db.lookup(ip::make_address("2001:db8:1::9"))->country_code, "FR");
  EXPECT_FALSE(db.lookup(ip::make_address("8.8.8.8")));
  EXPECT_FALSE(db.lookup(ip::make_address("2001:db8:2::1")));
  // A missing file fails at construction, not at the first lookup.
  EXPECT_THROW(GeoDatabase("/nonexistent.mmdb"), std::runtime_error);
}

}  // namespace
}  // namespace kestrilo::online
