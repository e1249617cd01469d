// The account code's pure parts: addresses, tokens, keys, message files and settings.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "accounts/access_token.hpp"
#include "accounts/account_api.hpp"
#include "accounts/accounts_config.hpp"
#include "accounts/client_network.hpp"
#include "accounts/clock.hpp"
#include "accounts/email_address.hpp"
#include "accounts/mailer.hpp"
#include "accounts/password_hasher.hpp"
#include "accounts/secrets.hpp"
#include "kestrilo/test_support/temp_folder.hpp"

namespace kestrilo::accounts {
namespace {

using test::TempFolder;

int mode_of(const std::filesystem::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return static_cast<int>(info.st_mode & 0777);
}

// Each row pairs an input with its expected normalised form, and a null expectation means the
// address must be refused. Accepted inputs come back with spaces trimmed and both local part and
// domain lowercased, as the second row shows.
TEST(EmailAddress, AcceptsWhatThePageAcceptsAndNormalises) {
  struct Case {
    const char* text;
    const char* expected;  // nullptr: refused
  };
  const std::string long_label(64, 'a');
  const std::string long_local(65, 'a');
  // The refused rows cover a missing local part or domain, leading, trailing or doubled dots,
  // hyphens at a label's ends, an underscore, a space, a second @, and a CRLF that would start a
  // new header line.
  const Case cases[] = {
      {"user@example.com", "user@example.com"},
      {"  First.Last+tag@Sub.Example.COM ", "first.last+tag@sub.example.com"},
      {"o'brien@example.com", "o'brien@example.com"},
      {"a@b", "a@b"},
      {"", nullptr},
      {"   ", nullptr},
      {"no-at-sign", nullptr},
      {"@example.com", nullptr},
      {"user@", nullptr},
      {".user@example.com", nullptr},
      {"us..er@example.com", nullptr},
      {"user.@example.com", nullptr},
      {"user@-example.com", nullptr},
      {"user@example-.com", nullptr},
      {"user@exa_mple.com", nullptr},
      {"user@example..com", nullptr},
      {"us er@example.com", nullptr},
      {"user@example.com\r\nBcc: x@y.z", nullptr},
      {"a@b@example.com", nullptr},
  };
  for (const Case& c : cases) {
    const auto result = normalized_email_address(c.text);
    if (c.expected) {
      // value_or puts a visible marker in place of a refused result. The row then fails as a
      // mismatch instead of reading an empty optional.
      EXPECT_EQ(result.value_or("<refused>"), c.expected) << c.text;
    } else {
      EXPECT_FALSE(result) << c.text;
    }
  }
  EXPECT_FALSE(normalized_email_address("user@" + long_label + ".com"));
  EXPECT_FALSE(normalized_email_address(long_local + "@example.com"));
  EXPECT_TRUE(normalized_email_address(std::string(64, 'a') + "@example.com"));
}

TEST(AccessToken, OpensOnlyWhatItSigned) {
  ensure_sodium();
  const SecretKey key = derive_key(SecretKey{7}, "access token");
  const AccessTokenSigner signer(key);
  // The claims are given in the order user id, session id, issued-at, expires-at, and the checks
  // below read them back in that order.
  const std::string token = signer.sign({"user-1", "session-1", 100, 1000});
  const auto claims = signer.open(token);
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->user_id, "user-1");
  EXPECT_EQ(claims->session_id, "session-1");
  EXPECT_EQ(claims->issued_at, 100);
  EXPECT_EQ(claims->expires_at, 1000);

  EXPECT_FALSE(AccessTokenSigner(derive_key(SecretKey{8}, "access token")).open(token))
      << "another key";
  std::string tampered = token;
  // This flips the low bit of the third character after the first dot, inside the payload segment.
  // The signature segment stays exactly as issued.
  tampered[tampered.find('.') + 3] ^= 1;
  EXPECT_FALSE(signer.open(tampered)) << "a changed payload";
  // body is everything before the last dot: the header and payload without the signature.
  const std::string body = token.substr(0, token.rfind('.'));
  const std::string unsigned_header = base64url_encode(R"({"alg":"none","typ":"JWT"})");
  // The token reuses the original payload under a header that names no algorithm and has an empty
  // signature. The signer must refuse it rather than follow the header.
  EXPECT_FALSE(signer.open(unsigned_header + body.substr(body.find('.')) + "."))
      << "an unsigned token";
  // An empty string, a string with too few segments and a long string with no dots must each come
  // back empty. If any of them threw, the test would fail.
  EXPECT_FALSE(signer.open(""));
  EXPECT_FALSE(signer.open("a.b"));
  EXPECT_FALSE(signer.open(std::string(5000, 'a')));
}

TEST(Secrets, KeyFileIsCreatedPrivateOnceAndReadBack) {
  ensure_sodium();
  TempFolder folder;
  const auto file = folder.path() / "keys" / "token.key";
  std::vector<SecretKey> keys(8);
  std::vector<std::thread> starts;
  // The vector is sized before any thread starts, so no reallocation moves an element while a
  // thread writes into its own slot. Eight concurrent first starts must all end with one shared
  // key.
  for (auto& key : keys) starts.emplace_back([&] { key = load_or_create_key_file(file); });
  for (auto& t : starts) t.join();
  for (const auto& key : keys) EXPECT_EQ(key, keys[0]) << "every start ends with the same key";
  // mode_of keeps only the permission bits. 0600 means the owner may read and write, and no one
  // else may do anything.
  EXPECT_EQ(mode_of(file), 0600);
  EXPECT_EQ(load_or_create_key_file(file), keys[0]);

  // Once others can read the file, the next load throws. The mode is therefore checked on reading
  // an existing file, not only when creating one.
  std::filesystem::permissions(file, std::filesystem::perms::others_read,
                               std::filesystem::perm_options::add);
  EXPECT_THROW(load_or_create_key_file(file), std::runtime_error)
      << "a key others can read is refused";
}

TEST(Secrets, CodesAreSixDigits) {
  ensure_sodium();
  // Two hundred draws, each exactly six characters and all decimal digits. A code such as 012345
  // must keep its leading zero as a character.
  for (int i = 0; i < 200; ++i) {
    const std::string code = random_digits(6);
    ASSERT_EQ(code.size(), 6u);
    EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos);
  }
}

TEST(PasswordHasher, HashesWithArgon2idAndVerifies) {
  // The minimum cost keeps hashing fast in the test.
  const PasswordHasher hasher(PasswordCost::minimum());
  const std::string hash = hasher.hash("pa55word");
  EXPECT_TRUE(hash.starts_with("$argon2id$"));
  EXPECT_TRUE(hasher.verify(hash, "pa55word"));
  EXPECT_FALSE(hasher.verify(hash, "pa55worD"));
  // A string that is not a hash must verify as false rather than throw.
  EXPECT_FALSE(hasher.verify("garbage", "pa55word"));
  EXPECT_FALSE(hasher.needs_rehash(hash));
  EXPECT_TRUE(PasswordHasher({3, 16 * 1024}).needs_rehash(hash)) << "new parameters rehash";
}

TEST(Mail, OutboxWritesOnePrivateFilePerMessage) {
  TempFolder folder;
  std::vector<std::string> events;
  OutboxMailer mailer(folder.path() / "outbox", "Kestrilo <no-reply@example.com>",
                      LogSink([&](LogLevel, std::string_view event, const nlohmann::json& fields) {
                        events.push_back(std::string(event) + " " + fields.dump());
                      }));
  // The outbox folder is created by the constructor, before any send, and it is private to its
  // owner.
  EXPECT_EQ(mode_of(folder.path() / "outbox"), 0700);
  mailer.send({"me@example.com", "Your code", "Your code is 123456.\n"});
  mailer.send({"me@example.com", "Your code", "Your code is 654321.\n"});
  std::vector<std::filesystem::path> files;
  // Directory order is unspecified, so files[0] may hold either message. The text checks below
  // only look for parts that both messages share.
  for (const auto& entry : std::filesystem::directory_iterator(folder.path() / "outbox")) {
    files.push_back(entry.path());
  }
  ASSERT_EQ(files.size(), 2u);
  for (const auto& file : files) {
    EXPECT_EQ(file.extension(), ".eml");
    EXPECT_EQ(mode_of(file), 0600);
  }
  ASSERT_EQ(events.size(), 2u);
  EXPECT_NE(events[0].find(".eml"), std::string::npos);
  // The first event must name the .eml file but must not contain the code from the message body.
  EXPECT_EQ(events[0].find("123456"), std::string::npos) << "the log never holds the text";

  std::ifstream in(files[0]);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Headers end in CRLF, and the To header appears after an earlier header line.
  EXPECT_NE(text.find("\r\nTo: me@example.com\r\n"), std::string::npos);
  EXPECT_NE(text.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("\r\n"));
}

// A rehearsal writes as a send does and leaves nothing; where a send fails, so does it.
TEST(Mail, ARehearsalWritesNothingThatStaysAndFailsWhereASendWould) {
  TempFolder folder;
  OutboxMailer mailer(folder.path() / "outbox", "Kestrilo <no-reply@example.com>", LogSink());
  // A rehearsal on a working outbox leaves the folder empty afterwards.
  mailer.rehearse({"me@example.com", "Your code", "Your code is 123456.\n"});
  EXPECT_TRUE(std::filesystem::is_empty(folder.path() / "outbox"));
  // With the outbox folder gone, both a rehearsal and a real send throw system_error. Neither
  // recreates the folder.
  std::filesystem::remove(folder.path() / "outbox");
  EXPECT_THROW(mailer.rehearse({"me@example.com", "Your code", "Your code is 123456.\n"}),
               std::system_error);
  EXPECT_THROW(mailer.send({"me@example.com", "Your code", "Your code is 123456.\n"}),
               std::system_error);
}

TEST(Mail, HeaderValuesCannotCarryLineBreaks) {
  // A CRLF in the recipient or a bare LF in the subject would begin a new header. format_message
  // refuses both with invalid_argument.
  EXPECT_THROW(format_message("a@b.c", {"me@example.com\r\nBcc: x@y.z", "s", "t"}, 0),
               std::invalid_argument);
  EXPECT_THROW(format_message("a@b.c", {"me@example.com", "s\nX-Evil: 1", "t"}, 0),
               std::invalid_argument);
}

TEST(AccountApi, ReadsBearerTokens) {
  // The scheme matches without regard to case, and spaces around the token are trimmed. Any other
  // scheme, or an empty token, gives an empty string.
  EXPECT_EQ(bearer_token("Bearer abc.def"), "abc.def");
  EXPECT_EQ(bearer_token("bearer  abc "), "abc");
  EXPECT_EQ(bearer_token("Basic abc"), "");
  EXPECT_EQ(bearer_token("Bearer "), "");
  EXPECT_EQ(bearer_token(""), "");
}

// Every number of the section lands in its range or is refused naming the field: none wraps
// around or overflows when it is multiplied by its unit.
TEST(AccountsConfig, RefusesNumbersOutsideTheirRangesNamingTheField) {
  const std::filesystem::path data = "/srv/kestrilo";
  // Each pair is a JSON section and the field name its error message must contain. Nested fields
  // are named by their dotted path, for example rateLimits.signupClient.windowSeconds.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"passwordHash": {"memLimitKiB": 18014398509481984}})", "passwordHash.memLimitKiB"},
      {R"({"passwordHash": {"memLimitKiB": -1}})", "passwordHash.memLimitKiB"},
      {R"({"passwordHash": {"memLimitKiB": 7}})", "passwordHash.memLimitKiB"},
      {R"({"passwordHash": {"opsLimit": 0}})", "passwordHash.opsLimit"},
      {R"({"passwordHash": {"opsLimit": 4294967296}})", "passwordHash.opsLimit"},
      {R"({"accessTokenMinutes": 153722867280912931})", "accessTokenMinutes"},
      {R"({"accessTokenMinutes": -15})", "accessTokenMinutes"},
      {R"({"accessTokenMinutes": 1.5})", "accessTokenMinutes"},
      {R"({"refreshTokenDays": 106751991167301})", "refreshTokenDays"},
      {R"({"sessionDays": 3651})", "sessionDays"},
      {R"({"verificationSessionHours": 0})", "verificationSessionHours"},
      {R"({"codeMinutes": -1})", "codeMinutes"},
      {R"({"codeAttempts": 0})", "codeAttempts"},
      {R"({"codeAttempts": 4294967301})", "codeAttempts"},  // would have been 5
      {R"({"codeAttemptsOverall": 4294967316})", "codeAttemptsOverall"},
      {R"({"rateLimits": {"ipv6ClientPrefix": 4294967360}})", "rateLimits.ipv6ClientPrefix"},
      {R"({"rateLimits": {"signinAddress": {"limit": -1}}})", "rateLimits.signinAddress.limit"},
      {R"({"rateLimits": {"mailAddress": {"limit": 4294967297}}})", "rateLimits.mailAddress.limit"},
      {R"({"rateLimits": {"signupClient": {"windowSeconds": 0}}})",
       "rateLimits.signupClient.windowSeconds"},
      {R"({"rateLimits": {"verifyClient": {"windowSeconds": 9223372036854775807}}})",
       "rateLimits.verifyClient.windowSeconds"},
      {R"({"mail": {"smtp": {"url": "smtp://m.example:587", "timeoutSeconds": 0}}})",
       "mail.smtp.timeoutSeconds"},
  };
  // Only invalid_argument is caught here. Any other exception escapes and fails the test, and a
  // parse that succeeds records "accepted".
  for (const auto& [text, field] : cases) {
    SCOPED_TRACE(text);
    try {
      (void)accounts_config_from_json(nlohmann::json::parse(text), data);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& error) {
      EXPECT_NE(std::string(error.what()).find(field), std::string::npos) << error.what();
    }
  }
  // The database section's poolSize is refused at -1 and at 1025. The message carries the
  // "database." prefix even though the JSON given is the bare section.
  for (const char* text : {R"({"poolSize": -1})", R"({"poolSize": 1025})"}) {
    try {
      (void)database_config_from_json(nlohmann::json::parse(text), data);
      ADD_FAILURE() << "accepted " << text;
    } catch (const std::invalid_argument& error) {
      EXPECT_NE(std::string(error.what()).find("database.poolSize"), std::string::npos)
          << error.what();
    }
  }

  // These are the largest lifetimes and smallest hash cost accepted. 5256000 minutes is 3650 days
  // × 1440 minutes, so the access token lifetime comes to 5256000 × 60 = 315360000 seconds.
  // memLimitKiB 8 becomes 8192 bytes.
  const AccountsConfig longest = accounts_config_from_json(
      nlohmann::json::parse(R"({"accessTokenMinutes": 5256000, "refreshTokenDays": 3650,
                                "passwordHash": {"opsLimit": 1, "memLimitKiB": 8}})"),
      data);
  EXPECT_EQ(longest.access_token_ttl, 5256000LL * 60);
  EXPECT_EQ(longest.refresh_token_ttl, 3650LL * 24 * 60 * 60);
  EXPECT_EQ(longest.password_cost.memlimit, 8u * 1024);
}

TEST(ClientNetwork, KeysIpv6ClientsOnTheirNetworkAndIpv4OnesWhole) {
  struct Case {
    const char* address;
    unsigned prefix;
    const char* client;
  };
  // IPv4 addresses, plain or IPv4-mapped, are keyed whole whatever the prefix. IPv6 addresses are
  // masked to the prefix and written as network/prefix. For example, at /44 the group abcd keeps
  // its top 12 bits and becomes abc0, and at /56 the group 2ff keeps its top 8 and becomes 200.
  const Case cases[] = {
      {"203.0.113.7", 64, "203.0.113.7"},
      {"::ffff:203.0.113.7", 64, "203.0.113.7"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", 64, "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", 64, "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", 64, "2001:db8:1:3::/64"},
      {"2001:db8:1:2ff::1", 56, "2001:db8:1:200::/56"},
      {"2001:db8:abcd:12::1", 44, "2001:db8:abc0::/44"},
      {"2001:db8::1", 128, "2001:db8::1/128"},
      {"::1", 64, "::/64"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(client_network(boost::asio::ip::make_address(c.address), c.prefix), c.client)
        << c.address << " /" << c.prefix;
  }
}

TEST(FileClock, ReadsTheFileAndFallsBackToTheSystemTime) {
  TempFolder folder;
  const FileClock clock(folder.path() / "clock");
  // With no file, now() falls back to the system time, checked only as later than 1,700,000,000
  // seconds.
  EXPECT_GT(clock.now(), 1'700'000'000);
  std::ofstream(folder.path() / "clock") << "1234\n";
  EXPECT_EQ(clock.now(), 1234);
}

TEST(AccountsConfig, ReadsItsSectionOverTheDefaults) {
  const std::filesystem::path data = "/srv/kestrilo";
  // A null section yields the defaults: a 900-second access token lifetime, the key file and
  // outbox under the data folder, rate limits on, an IPv6 prefix of 64, and no SMTP.
  const AccountsConfig defaults = accounts_config_from_json(nullptr, data);
  EXPECT_EQ(defaults.access_token_ttl, 900);
  EXPECT_EQ(defaults.token_key_file, data / "keys" / "token.key");
  EXPECT_EQ(defaults.outbox, data / "outbox");
  EXPECT_TRUE(defaults.rate_limits_enabled);
  EXPECT_EQ(defaults.rate_limits.ipv6_client_prefix, 64u);
  EXPECT_LT(defaults.rate_limits.signin_address_client.limit,
            defaults.rate_limits.signin_address.limit)
      << "the rule for all clients together is the looser one";
  EXPECT_FALSE(defaults.smtp);

  const auto config = accounts_config_from_json(nlohmann::json::parse(R"({
        "tokenKey": "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8",
        "accessTokenMinutes": 5,
        "rateLimits": {"enabled": false, "signinAddress": {"limit": 3, "windowSeconds": 60},
                       "ipv6ClientPrefix": 56},
        "mail": {"outbox": "mail", "smtp": {"url": "smtp://mail.example.com:587", "username": "u"}}
      })"),
                                                data);
  ASSERT_TRUE(config.token_key);
  EXPECT_EQ((*config.token_key)[31], 31);
  EXPECT_EQ(config.access_token_ttl, 300);
  EXPECT_FALSE(config.rate_limits_enabled);
  EXPECT_EQ(config.rate_limits.signin_address.limit, 3);
  EXPECT_EQ(config.rate_limits.ipv6_client_prefix, 56u);
  EXPECT_EQ(config.outbox, data / "mail");
  ASSERT_TRUE(config.smtp);
  EXPECT_TRUE(config.smtp->require_tls);

  // These are refused: a short key, zero minutes, a string where a number belongs, SMTP with no
  // url, codeAttempts above codeAttemptsOverall, and a prefix of 0, 129, a negative number or a
  // fraction.
  for (const char* bad :
       {R"({"tokenKey": "short"})", R"({"accessTokenMinutes": 0})", R"({"codeAttempts": "five"})",
        R"({"mail": {"smtp": {}}})", R"({"codeAttempts": 6, "codeAttemptsOverall": 5})",
        R"({"rateLimits": {"ipv6ClientPrefix": 0}})",
        R"({"rateLimits": {"ipv6ClientPrefix": 129}})",
        R"({"rateLimits": {"ipv6ClientPrefix": -64}})",
        R"({"rateLimits": {"ipv6ClientPrefix": 64.5}})"}) {
    EXPECT_THROW(accounts_config_from_json(nlohmann::json::parse(bad), data), std::invalid_argument)
        << bad;
  }
  // A backend name on its own is refused for postgresql, just as an unknown backend name is.
  EXPECT_THROW(
      database_config_from_json(nlohmann::json::parse(R"({"backend": "postgresql"})"), data),
      std::invalid_argument);
  EXPECT_THROW(database_config_from_json(nlohmann::json::parse(R"({"backend": "oracle"})"), data),
               std::invalid_argument);
}

}  // namespace
}  // namespace kestrilo::accounts
