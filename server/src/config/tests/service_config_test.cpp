// The service's configuration file: every number is read into the range where it means
// something, and anything else is refused with an error that names the field.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "config/service_config.hpp"
#include "kestrilo/test_support/files.hpp"
#include "kestrilo/test_support/temp_folder.hpp"

namespace kestrilo::online {
namespace {

using nlohmann::json;

// Each case starts from the built-in defaults, so only the fields a document names differ.
ServiceConfig apply(const json& document) {
  ServiceConfig config;
  apply_config_file(config, document, "/srv/kestrilo");
  return config;
}

// Each range's lowest and then highest accepted value must be taken as given, not refused or
// clamped.
TEST(ServiceConfig, ReadsNumbersAtTheEndsOfTheirRanges) {
  // At the low end, port, threads and lane sizes may be 0, while every connection limit must be at
  // least 1.
  const ServiceConfig low = apply(json::parse(R"({
      "port": 0, "threads": 0,
      "limits": {"bodyBytes": 1, "headerBytes": 1, "readTimeoutSeconds": 1,
                 "writeTimeoutSeconds": 1, "idleTimeoutSeconds": 1, "pipelineLimit": 1,
                 "maxConnections": 1},
      "lanes": {"blocking": {"threads": 0, "queueLimit": 0}},
      "geo": {"hostingAsns": [0]}})"));
  EXPECT_EQ(low.port, 0);
  EXPECT_EQ(low.limits.body_bytes, 1u);
  EXPECT_EQ(low.limits.read_timeout.count(), 1);
  EXPECT_EQ(low.hosting_asns, std::vector<std::uint32_t>{0});

  // 4294967295 is the largest std::uint32_t, so the ASN list keeps the type's full range.
  const ServiceConfig high = apply(json::parse(R"({
      "port": 65535, "threads": 1024,
      "limits": {"bodyBytes": 1073741824, "headerBytes": 1048576, "readTimeoutSeconds": 86400,
                 "writeTimeoutSeconds": 86400, "idleTimeoutSeconds": 86400,
                 "pipelineLimit": 1024, "maxConnections": 1048576},
      "lanes": {"hashing": {"threads": 1024, "queueLimit": 1048576}},
      "geo": {"hostingAsns": [64500, 4294967295]}})"));
  EXPECT_EQ(high.port, 65535);
  EXPECT_EQ(high.threads, 1024u);
  EXPECT_EQ(high.limits.header_bytes, 1048576u);
  EXPECT_EQ(high.limits.idle_timeout.count(), 86400);
  EXPECT_EQ(high.limits.max_connections, 1048576u);
  EXPECT_EQ(high.hashing_lane.queue_limit, 1048576u);
  EXPECT_EQ(high.hosting_asns, (std::vector<std::uint32_t>{64500, 4294967295u}));
}

// Each case pairs a document with the field name the error must contain; the message is searched
// rather than compared whole, so its other wording may change.
TEST(ServiceConfig, RefusesEveryNumberOutsideItsRangeNamingTheField) {
  // The cases cover values too large for their type, negatives, fractions, text, a boolean, and a
  // list given as a single number, whose check only needs the name to appear.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"port": 4294986091})", "\"port\""},  // would have listened on 18795
      {R"({"port": 65536})", "\"port\""},
      {R"({"port": -1})", "\"port\""},
      {R"({"port": 8787.5})", "\"port\""},
      {R"({"port": "8787"})", "\"port\""},
      {R"({"port": 18446744073709551615})", "\"port\""},
      {R"({"threads": -1})", "\"threads\""},  // would have been 4294967295
      {R"({"threads": 1025})", "\"threads\""},
      {R"({"limits": {"bodyBytes": 0}})", "\"limits.bodyBytes\""},
      {R"({"limits": {"bodyBytes": -1}})", "\"limits.bodyBytes\""},
      {R"({"limits": {"headerBytes": 4294967297}})", "\"limits.headerBytes\""},
      {R"({"limits": {"readTimeoutSeconds": 0}})", "\"limits.readTimeoutSeconds\""},
      {R"({"limits": {"writeTimeoutSeconds": -5}})", "\"limits.writeTimeoutSeconds\""},
      {R"({"limits": {"idleTimeoutSeconds": 1e9}})", "\"limits.idleTimeoutSeconds\""},
      {R"({"limits": {"pipelineLimit": 0}})", "\"limits.pipelineLimit\""},
      {R"({"limits": {"maxConnections": 0}})", "\"limits.maxConnections\""},
      {R"({"limits": {"maxConnections": true}})", "\"limits.maxConnections\""},
      {R"({"lanes": {"blocking": {"threads": -1}}})", "\"lanes.blocking.threads\""},
      {R"({"lanes": {"hashing": {"queueLimit": -1}}})", "\"lanes.hashing.queueLimit\""},
      {R"({"geo": {"hostingAsns": [4294967296]}})", "\"geo.hostingAsns\""},
      {R"({"geo": {"hostingAsns": [-1]}})", "\"geo.hostingAsns\""},
      {R"({"geo": {"hostingAsns": 64500}})", "geo.hostingAsns"},
  };
  for (const auto& [text, field] : cases) {
    SCOPED_TRACE(text);
    // Only std::invalid_argument is caught, so a case that throws anything else fails the test
    // too.
    try {
      (void)apply(json::parse(text));
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& error) {
      EXPECT_NE(std::string(error.what()).find(field), std::string::npos) << error.what();
    }
  }
}

// The file is read by the one JSON rule: nested past the limit, or with more after its value, it
// is refused with the reason and the file's name, before anything keeps a copy of it.
TEST(ServiceConfig, RefusesAFileThatIsNotOneBoundedJsonDocument) {
  // Every case rewrites the same file, so the path in argv stays valid throughout.
  const test::TempFolder dir("kestrilo-config");
  const auto file = dir / "service.json";
  const std::string path = file.string();
  // Passed with argc 3, as a process would get it: program name, --config, path.
  const char* argv[] = {"kestrilo-service", "--config", path.c_str()};
  // Nesting 150000 levels deep is far past the 512 limit; two values back to back and a byte that
  // is not UTF-8 inside a string are refused too.
  const std::pair<std::string, const char*> cases[] = {
      {R"({"accounts": {"extra": )" + std::string(150'000, '[') + std::string(150'000, ']') + "}}",
       "nested deeper than 512"},
      {R"({"port": 8787} {"port": 1})", "more text after the value"},
      {"{\"listen\": \"127.0.0.1\xff\"}", "not valid UTF-8"},
  };
  for (const auto& [text, reason] : cases) {
    SCOPED_TRACE(reason);
    test::write_file(file, text);
    try {
      (void)load_service_config(3, argv);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& error) {
      // The message must carry both the reason and the file's path.
      EXPECT_NE(std::string(error.what()).find(reason), std::string::npos) << error.what();
      EXPECT_NE(std::string(error.what()).find(path), std::string::npos) << error.what();
    }
  }
  // 500 brackets inside two objects nest 502 deep, under 512, so the file is read; an unknown
  // "accounts" section does not stop the port from being read.
  test::write_file(file, R"({"port": 9000, "accounts": {"extra": )" + std::string(500, '[') +
                             std::string(500, ']') + "}}");
  EXPECT_EQ(load_service_config(3, argv).port, 9000);
}

}  // namespace
}  // namespace kestrilo::online
