// The updater's pure parts: the feed document, the signature and the package (the version order
// and the date-time rule are the shared formats library's, tested there).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <span>

#include "kestrilo/formats/minisign.hpp"
#include "kestrilo/test_support/child_process.hpp"
#include "kestrilo/test_support/files.hpp"
#include "kestrilo/test_support/temp_folder.hpp"
#include "package_signature.hpp"
#include "program_package.hpp"
#include "semantic_version.hpp"
#include "test_support.hpp"
#include "update_feed.hpp"

namespace kestrilo::updater {
namespace {

using test::TempFolder;

// Throws instead of returning an empty optional, so a mistyped version in a test fails loudly
// rather than dereferencing nothing.
SemanticVersion version(const char* text) {
  auto v = SemanticVersion::parse(text);
  if (!v) throw std::runtime_error(std::string("bad version in test: ") + text);
  return *v;
}

// One row of the feed table; `url` is compared only when an offer is expected, so rows that expect
// no update or an error leave it empty.
struct FeedCase {
  const char* name;
  const char* body;
  std::optional<const char*> offered;  // nullopt: no update; "!..." : error containing "..."
  const char* url = "";
};

// Every row is read against the running version 1.4.0, with the installer target preferred.
// "1.4.0-rc.1" ranks below 1.4.0, so nothing is offered. "bad pub_date" and "missing url" fail
// even though 1.3.0 is older, because those checks come before the version comparison. "missing
// target without update" returns nullopt before the empty `platforms` is searched.
TEST(UpdateFeed, AnswersAsTheTableSays) {
  const std::vector<std::string> targets = {"windows-x86_64-nsis", "windows-x86_64"};
  const char* pkg = R"("url": "https://h/p.exe", "signature": "c2ln")";
  const FeedCase cases[] = {
      {"older", R"({"version": "1.3.9", "url": "https://h/p", "signature": "s"})", std::nullopt},
      {"equal", R"({"version": "1.4.0", "url": "https://h/p", "signature": "s"})", std::nullopt},
      {"older pre-release of the next",
       R"({"version": "1.4.0-rc.1", "url": "u", "signature": "s"})", std::nullopt},
      {"newer, one package", R"({"version": "1.5.0", "url": "https://h/p", "signature": "s"})",
       "1.5.0", "https://h/p"},
      {"newer by name", R"({"name": "1.4.1", "url": "https://h/p", "signature": "s"})", "1.4.1",
       "https://h/p"},
      {"newer, target member",
       R"({"version": "1.5.0", "pub_date": "2026-12-01T09:00:00Z", "platforms": {"linux-x86_64": {"url": "https://h/l", "signature": "s"}, "windows-x86_64": {"url": "https://h/w", "signature": "s"}}})",
       "1.5.0", "https://h/w"},
      {"installer kind preferred",
       R"({"version": "1.5.0", "platforms": {"windows-x86_64": {"url": "https://h/w", "signature": "s"}, "windows-x86_64-nsis": {"url": "https://h/n", "signature": "s"}}})",
       "1.5.0", "https://h/n"},
      {"missing target",
       R"({"version": "1.5.0", "platforms": {"darwin-aarch64": {"url": "u", "signature": "s"}}})",
       "!no package for windows-x86_64-nsis or windows-x86_64"},
      {"missing target without update", R"({"version": "1.4.0", "platforms": {}})", std::nullopt},
      {"bad pub_date",
       R"({"version": "1.3.0", "pub_date": "yesterday", "url": "u", "signature": "s"})",
       "!pub_date"},
      {"missing url", R"({"version": "1.3.0", "signature": "s"})", "!`url`"},
      {"missing signature", R"({"version": "1.5.0", "url": "u"})", "!`signature`"},
      {"member without signature",
       R"({"version": "1.5.0", "platforms": {"windows-x86_64": {"url": "u"}}})",
       "!`signature` for platform windows-x86_64"},
      {"no version", R"({"url": "u", "signature": "s"})", "!`version`"},
      {"version not semantic", R"({"version": "v1.5", "url": "u", "signature": "s"})",
       "!not a semantic version"},
      {"not an object", R"(["1.5.0"])", "!not a JSON object"},
      {"not JSON", "<html>", "!not a JSON object"},
      {"notes not a text", R"({"version": "1.5.0", "notes": 3, "url": "u", "signature": "s"})",
       "!`notes`"},
  };
  (void)pkg;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only a leading '!' selects the error branch; a nullopt `offered` is a success row that
    // expects no offer.
    const bool error = c.offered && (*c.offered)[0] == '!';
    if (error) {
      try {
        (void)read_update_feed(c.body, version("1.4.0"), targets);
        ADD_FAILURE() << "no error";
      } catch (const UpdateError& e) {
        // Adding 1 to the pointer skips the '!', so only the fragment after it is searched for in
        // the message.
        EXPECT_NE(std::string(e.what()).find(*c.offered + 1), std::string::npos) << e.what();
      }
      continue;
    }
    auto offer = read_update_feed(c.body, version("1.4.0"), targets);
    // A mismatch ends the whole test here, since the fields below could not be compared.
    ASSERT_EQ(offer.has_value(), c.offered.has_value());
    if (offer) {
      EXPECT_EQ(offer->version, *c.offered);
      EXPECT_EQ(offer->url, c.url);
    }
  }
}

// Both bodies must be refused as non-objects with the parser's reason attached. 100,000 opening
// brackets exceed the 512-level limit. Text after a NUL byte that follows a complete object counts
// as trailing text, not as the end of the input.
TEST(UpdateFeed, OnlyOneBoundedJsonDocumentIsRead) {
  const struct {
    std::string body;
    const char* error;
  } cases[] = {
      {std::string(100'000, '[') + std::string(100'000, ']'), "nested deeper than 512 levels"},
      {std::string(R"({"version": "1.5.0", "url": "https://h/p", "signature": "s"})") + '\0' + "x",
       "more text after the value"},
  };
  for (const auto& c : cases) {
    try {
      (void)read_update_feed(c.body, version("1.4.0"), {"linux-x86_64"});
      ADD_FAILURE() << "no error: " << c.error;
    } catch (const UpdateError& e) {
      EXPECT_NE(std::string(e.what()).find("not a JSON object"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
}

// The optional members are copied through unchanged, and the top-level signature is kept as the
// feed wrote it.
TEST(UpdateFeed, CarriesNotesAndDate) {
  auto offer = read_update_feed(
      R"({"version": "1.5.0", "notes": "Faster checks", "pub_date": "2026-12-01T09:00:00Z", "url": "https://h/p", "signature": "s"})",
      version("1.4.0"), {"linux-x86_64"});
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->notes, "Faster checks");
  EXPECT_EQ(offer->pub_date, "2026-12-01T09:00:00Z");
  EXPECT_EQ(offer->signature, "s");
}

// Views the string's bytes as unsigned bytes without copying, so the span is usable only while `s`
// lives.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// `signature_of` signs with a trusted comment and base64-encodes the whole signature file, which
// is the form a feed's `signature` member carries.
TEST(PackageSignature, VerifiesOnlyTheRightKeyAndBytes) {
  auto key = minisign::generate_secret_key();
  auto other = minisign::generate_secret_key();
  const std::string package = "the new program";
  const std::string pubkey = minisign::public_key_setting(key.public_key());
  auto signature_of = [&](const minisign::SecretKey& k, const std::string& bytes_) {
    auto file = minisign::sign(k, bytes(bytes_), "timestamp:1\tfile:p", "signature from test");
    return minisign::base64_encode(bytes(file));
  };
  EXPECT_NO_THROW(verify_package(package, signature_of(key, package), pubkey));

  // Passes only if `verify_package` throws UpdateError and the message contains `why`.
  auto refused = [&](const std::string& pkg, const std::string& sig, const char* why) {
    try {
      verify_package(pkg, sig, pubkey);
      ADD_FAILURE() << "accepted: " << why;
    } catch (const UpdateError& e) {
      EXPECT_NE(std::string(e.what()).find(why), std::string::npos) << e.what();
    }
  };
  refused(package, signature_of(other, package), "does not verify");
  // One byte appended to the signed package is enough to make verification fail.
  refused(package + "!", signature_of(key, package), "does not verify");
  refused(package, "not base64 at all", "not valid base64");
  // Well-formed base64 whose content is not a real signature is refused as "does not verify", not
  // as bad base64.
  refused(package, minisign::base64_encode(bytes(std::string("untrusted comment: x\nbogus\n"))),
          "does not verify");
  // A trusted comment changed after signing.
  auto file = minisign::sign(key, bytes(package), "timestamp:1", "c");
  // 11 is the length of "timestamp:1"; a same-length replacement changes only the trusted comment,
  // which the signature also covers.
  file.replace(file.find("timestamp:1"), 11, "timestamp:2");
  refused(package, minisign::base64_encode(bytes(file)), "does not verify");
  // A different pubkey setting in place of the generated key must also be refused with
  // UpdateError.
  EXPECT_THROW(verify_package(package, signature_of(key, package), "bm90IGEga2V5"), UpdateError);
}

// Bare program bytes come back unchanged; a .tar.gz is searched for the member named after the
// program, wherever it sits inside the archive.
TEST(ProgramPackage, TakesTheProgramOutOfEitherForm) {
  TempFolder dir;
  const auto program = testing::program_bytes(true);
  EXPECT_EQ(program_from_package(program, "kestrilo"), program);
  EXPECT_EQ(program_from_package(testing::tar_gz(dir.path(), "kestrilo-1.5.0",
                                                 {{"README", "read me"}, {"kestrilo", program}}),
                                 "kestrilo"),
            program);
  // An archive of one file serves whatever it is called.
  EXPECT_EQ(program_from_package(testing::tar_gz(dir.path(), ".", {{"kestrilo-1.5.0", program}}),
                                 "kestrilo"),
            program);
  // Long member names (GNU or pax headers).
  std::string deep(120, 'd');
  // A 120-character folder name makes member paths longer than the 100-byte name field of a plain
  // tar header.
  EXPECT_EQ(program_from_package(
                testing::tar_gz(dir.path(), deep, {{"kestrilo", program}, {"x", "y"}}), "kestrilo"),
            program);
}

// The cases are: a script that is neither form; an archive with no member named "kestrilo"; a
// member of that name that is not a Linux x86-64 program; a gzip stream cut in half; and a gzip
// start followed by garbage.
TEST(ProgramPackage, RefusesWhatIsNotTheProgram) {
  TempFolder dir;
  const auto program = testing::program_bytes(true);
  auto gz = testing::tar_gz(dir.path(), "k", {{"kestrilo", program}});
  const std::pair<std::string, std::string> cases[] = {
      {"#!/bin/sh\nexit 0\n", "neither"},
      {testing::tar_gz(dir.path(), "k", {{"a", program}, {"b", program}}), "no program named"},
      {testing::tar_gz(dir.path(), "k", {{"kestrilo", "#!/bin/sh\n"}}), "not a Linux x86-64"},
      {gz.substr(0, gz.size() / 2), "gzip"},
      {std::string("\x1f\x8b") + "garbage", "gzip"},
  };
  for (const auto& [package, why] : cases) {
    try {
      (void)program_from_package(package, "kestrilo");
      ADD_FAILURE() << "accepted: " << why;
    } catch (const UpdateError& e) {
      EXPECT_NE(std::string(e.what()).find(why), std::string::npos) << e.what();
    }
  }
}

// The two program_bytes variants are told apart by their exit codes, 1 for the old file and 0 for
// the new one. This shows that the file really was swapped.
TEST(ReplaceProgram, SwapsTheFileKeepingItsMode) {
  TempFolder dir;
  auto target = dir.path() / "kestrilo";
  test::write_file(target, testing::program_bytes(false));
  ASSERT_EQ(::chmod(target.c_str(), 0750), 0);
  EXPECT_EQ(test::run_command({target.string()}), 1);

  replace_program(target, testing::program_bytes(true));
  EXPECT_EQ(test::run_command({target.string()}), 0);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask 07777 keeps the permission, setuid, setgid and sticky bits, so 0750 must survive
  // exactly.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  // Nothing is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);
}

// A target that does not exist makes `replace_program` throw, and no temporary file is left in the
// folder.
TEST(ReplaceProgram, FailsWithoutTouchingTheOldProgram) {
  TempFolder dir;
  EXPECT_THROW(replace_program(dir.path() / "missing", "x"), UpdateError);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace kestrilo::updater
