/*
 * Turns the parsed JSON "accounts" and "database" sections into AccountsConfig and
 * storage::DatabaseConfig. It starts from the struct defaults and overwrites only keys that are
 * present and not null. The helpers share one pattern: skip when the section is not an object or
 * the key is missing, otherwise convert the value and throw std::invalid_argument naming the key.
 * Numbers are range-checked by online::whole_number under a dotted path such as
 * "accounts.rateLimits.signinClient.limit". Rules that tie two fields together are checked only
 * after both fields are read.
 */
#include "accounts/accounts_config.hpp"

#include <concepts>
#include <stdexcept>

#include <sodium.h>
#include <nlohmann/json.hpp>

#include "config/whole_number.hpp"

namespace kestrilo::accounts {
namespace {

// Absolute paths stand as given, and relative ones go under the data folder: "keys/a.key" with
// data folder "/srv/k" becomes "/srv/k/keys/a.key".
std::filesystem::path resolve(const std::filesystem::path& data_dir, const std::string& value) {
  std::filesystem::path path(value);
  return path.is_absolute() ? path : data_dir / path;
}

// Leaves `target` at its default when the section is not an object, the key is absent or its value
// is null. A value of the wrong JSON type becomes an invalid_argument that names the key.
template <typename T>
void read(const nlohmann::json& section, const char* key, T& target) {
  if (!section.is_object()) return;
  const auto it = section.find(key);
  if (it == section.end() || it->is_null()) return;
  try {
    target = it->get<T>();
  } catch (const nlohmann::json::exception&) {
    throw std::invalid_argument(std::string("configuration: \"") + key + "\" has the wrong type");
  }
}

// A whole number of the section from `min` to `max`; the error names the field by its path.
template <std::integral T>
void read_number(const nlohmann::json& section, const char* key, T& target, T min, T max,
                 const std::string& where) {
  if (!section.is_object()) return;
  const auto it = section.find(key);
  if (it == section.end() || it->is_null()) return;
  target = online::whole_number<T>(*it, where + key, min, max);
}

// No lifetime or window is longer than ten years: far beyond any use, and the seconds of every
// such span fit the clock's arithmetic.
constexpr std::int64_t kTenYears = 10 * 365 * 24 * 60 * 60;

// The setting is given in `unit`-sized steps while the field holds seconds. So the current default
// is divided down, bounded to 1 .. kTenYears / unit, then multiplied back. For "refreshTokenDays"
// the unit is 86400: the 30-day default reads as 30, the range is 1 to 3650, and a given 7 stores
// 604800.
void read_lifetime(const nlohmann::json& section, const char* key, std::int64_t& seconds,
                   std::int64_t unit) {
  std::int64_t value = seconds / unit;
  read_number<std::int64_t>(section, key, value, 1, kTenYears / unit, "accounts.");
  seconds = value * unit;
}

// A rule is an object with "limit" (0 to 1,000,000) and "windowSeconds" (1 s to ten years). Either
// key may be left out to keep that half of the default.
void read_rule(const nlohmann::json& section, const char* key, RateRule& rule) {
  if (!section.is_object() || !section.contains(key)) return;
  const nlohmann::json& entry = section.at(key);
  const std::string where = "accounts.rateLimits." + std::string(key) + ".";
  read_number(entry, "limit", rule.limit, 0, 1'000'000, where);
  read_number<std::int64_t>(entry, "windowSeconds", rule.window, 1, kTenYears, where);
}

}  // namespace

AccountsConfig accounts_config_from_json(const nlohmann::json& section,
                                         const std::filesystem::path& data_dir) {
  AccountsConfig config;
  config.token_key_file = data_dir / "keys" / "token.key";
  config.outbox = data_dir / "outbox";
  // A null section means it was left out, so every default applies. Any other non-object value is
  // an error.
  if (!section.is_null() && !section.is_object()) {
    throw std::invalid_argument("configuration: \"accounts\" must be an object");
  }

  std::string text;
  read(section, "tokenKey", text);
  // An empty string counts as absent and leaves token_key unset.
  if (!text.empty()) {
    config.token_key = parse_key(text);
    if (!config.token_key) {
      throw std::invalid_argument("configuration: \"tokenKey\" must be 32 bytes in base64");
    }
  }
  // `text` is reused for each string setting, so it is cleared before each read. Otherwise an
  // absent key would inherit the previous value.
  text.clear();
  read(section, "tokenKeyFile", text);
  if (!text.empty()) config.token_key_file = resolve(data_dir, text);

  read_lifetime(section, "accessTokenMinutes", config.access_token_ttl, 60);
  read_lifetime(section, "refreshTokenDays", config.refresh_token_ttl, 24 * 60 * 60);
  read_lifetime(section, "sessionDays", config.session_ttl, 24 * 60 * 60);
  read_lifetime(section, "verificationSessionHours", config.verification_session_ttl, 60 * 60);
  read_lifetime(section, "codeMinutes", config.code_ttl, 60);
  read_number(section, "codeAttempts", config.code_attempts, 1, 1000, "accounts.");
  read_number(section, "codeAttemptsOverall", config.code_attempts_overall, 1, 1000, "accounts.");
  // Both values are final here, whichever was given. For example, "codeAttempts": 30 alone fails
  // against the default overall limit of 20.
  if (config.code_attempts_overall < config.code_attempts) {
    throw std::invalid_argument(
        "configuration: \"codeAttemptsOverall\" must be at least \"codeAttempts\"");
  }

  if (section.is_object() && section.contains("passwordHash")) {
    // Argon2id's own bounds.
    const nlohmann::json& cost = section.at("passwordHash");
    read_number<unsigned long long>(cost, "opsLimit", config.password_cost.opslimit,
                                    crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_OPSLIMIT_MAX,
                                    "accounts.passwordHash.");
    // memlimit is configured in KiB but stored in bytes. The bounds are libsodium's byte limits
    // divided by 1024, so the product stays within them.
    std::size_t kib = config.password_cost.memlimit / 1024;
    read_number<std::size_t>(cost, "memLimitKiB", kib, crypto_pwhash_MEMLIMIT_MIN / 1024,
                             crypto_pwhash_MEMLIMIT_MAX / 1024, "accounts.passwordHash.");
    config.password_cost.memlimit = kib * 1024;
  }

  if (section.is_object() && section.contains("rateLimits")) {
    const nlohmann::json& limits = section.at("rateLimits");
    read(limits, "enabled", config.rate_limits_enabled);
    RateLimits& r = config.rate_limits;
    read_rule(limits, "signinAddressClient", r.signin_address_client);
    read_rule(limits, "signinAddress", r.signin_address);
    read_rule(limits, "signinClient", r.signin_client);
    read_rule(limits, "signupClient", r.signup_client);
    read_rule(limits, "verifyAddressClient", r.verify_address_client);
    read_rule(limits, "verifyAddress", r.verify_address);
    read_rule(limits, "verifyClient", r.verify_client);
    read_rule(limits, "recoveryAddressClient", r.recovery_address_client);
    read_rule(limits, "recoveryAddress", r.recovery_address);
    read_rule(limits, "recoveryClient", r.recovery_client);
    read_rule(limits, "passwordChangeUser", r.password_change_user);
    read_rule(limits, "mailAddress", r.mail_address);
    read_rule(limits, "mailAddressDaily", r.mail_address_daily);
    read_number(limits, "ipv6ClientPrefix", r.ipv6_client_prefix, 1u, 128u, "accounts.rateLimits.");
  }

  text.clear();
  read(section, "clockFile", text);
  if (!text.empty()) config.clock_file = resolve(data_dir, text);

  if (section.is_object() && section.contains("mail")) {
    const nlohmann::json& mail = section.at("mail");
    read(mail, "from", config.mail_from);
    text.clear();
    read(mail, "outbox", text);
    if (!text.empty()) config.outbox = resolve(data_dir, text);
    if (mail.is_object() && mail.contains("smtp")) {
      const nlohmann::json& smtp = mail.at("smtp");
      // This copies mail_from, which was read just above, so a "from" in this section also becomes
      // the SMTP sender.
      SmtpConfig s;
      s.from = config.mail_from;
      read(smtp, "url", s.url);
      read(smtp, "username", s.username);
      read(smtp, "password", s.password);
      read(smtp, "requireTls", s.require_tls);
      read_number(smtp, "timeoutSeconds", s.timeout_seconds, 1L, 3600L, "accounts.mail.smtp.");
      // SMTP is enabled only when "smtp" is present, and then a URL is required. Without "smtp",
      // config.smtp stays empty.
      if (s.url.empty()) throw std::invalid_argument("configuration: \"mail.smtp.url\" is missing");
      config.smtp = s;
    }
  }
  return config;
}

storage::DatabaseConfig database_config_from_json(const nlohmann::json& section,
                                                  const std::filesystem::path& data_dir) {
  storage::DatabaseConfig config;
  config.sqlite_file = data_dir / "kestrilo.sqlite3";
  // A missing section keeps SQLite at <data>/kestrilo.sqlite3.
  if (section.is_null()) return config;
  if (!section.is_object())
    throw std::invalid_argument("configuration: \"database\" must be an object");
  // The backend is "sqlite" when "backend" is absent, and any name other than the two accepted
  // ones is refused.
  std::string backend = "sqlite";
  read(section, "backend", backend);
  if (backend == "sqlite") {
    config.backend = storage::Backend::sqlite;
  } else if (backend == "postgresql") {
    config.backend = storage::Backend::postgresql;
  } else {
    throw std::invalid_argument("configuration: \"database.backend\" must be sqlite or postgresql");
  }
  std::string file;
  read(section, "sqliteFile", file);
  if (!file.empty()) config.sqlite_file = resolve(data_dir, file);
  read(section, "postgresql", config.postgresql);
  read_number<std::size_t>(section, "poolSize", config.pool_size, 0, 1024, "database.");
  // This is checked after every key is read, so a PostgreSQL backend needs a non-empty connection
  // string.
  if (config.backend == storage::Backend::postgresql && config.postgresql.empty()) {
    throw std::invalid_argument("configuration: \"database.postgresql\" is missing");
  }
  return config;
}

}  // namespace kestrilo::accounts
