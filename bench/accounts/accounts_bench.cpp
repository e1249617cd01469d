// Requests per second of the account API on loopback, measured with wrk against the real
// service on SQLite and on PostgreSQL.
//
//   bench_accounts [--seconds N] [--connections N] [--threads N] [--cost interactive|minimum]
//
// Sign-in runs one Argon2id verification per request, which dominates its cost; the token
// check (GET /api/auth/user) shows the rest of the path: HMAC, one session lookup, one user
// lookup.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <regex>
#include <string>

#include "service_harness.hpp"
#include "storage/testing/postgres_cluster.hpp"

namespace {

using kestrilo::accounts::testing::ServiceOptions;
using kestrilo::accounts::testing::ServiceProcess;
using kestrilo::storage::Backend;
using nlohmann::json;

// Defaults hold unless main overrides them; any cost other than "minimum" selects the interactive
// Argon2id cost, both in measure and in the banner main prints.
struct Settings {
  int seconds = 10;
  int connections = 32;
  int threads = 4;
  std::string cost = "interactive";
};

// Writes the Lua script to a fixed file in the working directory, runs wrk through the shell with
// stderr folded into stdout, and returns everything it printed. If popen fails the output stays
// empty, so every figure read from it later prints "?". The script file is removed afterwards
// either way.
std::string run_wrk(const Settings& settings, const std::string& script, const std::string& url) {
  const std::string script_file = "bench-accounts.lua";
  std::ofstream(script_file) << script;
  const std::string command = "wrk -t" + std::to_string(settings.threads) + " -c" +
                              std::to_string(settings.connections) + " -d" +
                              std::to_string(settings.seconds) + "s --latency -s " + script_file +
                              " '" + url + "' 2>&1";
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    ::pclose(pipe);
  }
  std::remove(script_file.c_str());
  if (std::getenv("BENCH_VERBOSE")) std::cerr << output;
  return output;
}

// Returns the first capture group of the first match, or "?" when nothing matches; for example
// "Requests/sec:   1234.56" with the requests pattern gives "1234.56".
std::string figure(const std::string& output, const std::string& pattern) {
  std::smatch match;
  return std::regex_search(output, match, std::regex(pattern)) ? match[1].str() : "?";
}

void measure(const Settings& settings, Backend backend, const std::string& postgresql) {
  ServiceOptions options;
  options.backend = backend;
  options.postgresql = postgresql;
  // The minimum cost is 1 pass over 8 KiB and the interactive cost is 2 passes over 65536 KiB,
  // that is 64 MiB. Rate limits are turned off so one machine can send every request.
  json cost = settings.cost == "minimum" ? json{{"opsLimit", 1}, {"memLimitKiB", 8}}
                                         : json{{"opsLimit", 2}, {"memLimitKiB", 65536}};
  options.extra_config = {
      {"accounts", {{"passwordHash", cost}, {"rateLimits", {{"enabled", false}}}}},
      {"accessLog", false}};
  // The account has to be signed up, verified with the code the service sent and signed in before
  // wrk runs. A sign-in that returns no accessToken throws with the service log attached.
  ServiceProcess service(options);

  const std::string email = "bench@example.com", password = "bench-pass-1";
  service.auth("signup", {{"email", email}, {"password", password}});
  service.auth("verify", {{"email", email}, {"code", service.last_code_to(email)}});
  const std::string token = service.auth("signin", {{"email", email}, {"password", password}})
                                .json.value("accessToken", "");
  if (token.empty())
    throw std::runtime_error("could not sign the bench account in:\n" + service.log_text());

  const std::string name = backend == Backend::sqlite ? "sqlite" : "postgresql";
  // Every sign-in request posts the same JSON body, which sits inside single Lua quotes; these
  // fixed values dump to JSON with no single quote in it.
  const std::string signin_script =
      "wrk.method = \"POST\"\n"
      "wrk.headers[\"Content-Type\"] = \"application/json\"\n"
      "wrk.body = '" +
      json{{"email", email}, {"password", password}}.dump() + "'\n";
  // The token check uses wrk's default GET with the bearer token taken from the earlier sign-in.
  const std::string user_script = "wrk.headers[\"Authorization\"] = \"Bearer " + token + "\"\n";
  // The sign-in run comes first, then the token check, both against the same service and the same
  // account.
  for (const auto& [what, script, path] :
       {std::tuple{"signin", signin_script, "/api/auth/signin?v=1"},
        std::tuple{"user", user_script, "/api/auth/user?v=1"}}) {
    const std::string output = run_wrk(settings, script, service.url(path));
    // With BENCH_KEEP_LOG set, the service log is written after each run to a file such as
    // "bench-sqlite-signin.log".
    if (std::getenv("BENCH_KEEP_LOG"))
      std::ofstream(std::string("bench-") + name + "-" + what + ".log") << service.log_text();
    // The patterns read wrk's --latency output. p50 and p99 keep their unit suffix, for example
    // "1.23ms". wrk prints a "Non-2xx" line only when some responses were not 2xx.
    std::cout << name << " " << what << ": " << figure(output, R"(Requests/sec:\s+([0-9.]+))")
              << " requests/s, p50 " << figure(output, R"(50%\s+([0-9.]+\w+))") << ", p99 "
              << figure(output, R"(99%\s+([0-9.]+\w+))")
              << (output.find("Non-2xx") != std::string::npos ? " (some answers were not 2xx)" : "")
              << std::endl;
  }
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  // Flags are read in pairs, so a final flag that has no value after it is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--seconds")
      settings.seconds = std::stoi(value);
    else if (flag == "--connections")
      settings.connections = std::stoi(value);
    else if (flag == "--threads")
      settings.threads = std::stoi(value);
    else if (flag == "--cost")
      settings.cost = value;
    else {
      // Exit code 2 marks a usage error, kept apart from code 1, which marks a failed measurement.
      std::cerr << "unknown flag " << flag << "\n";
      return 2;
    }
  }
  try {
    std::cout << "Argon2id " << (settings.cost == "minimum" ? "1 pass, 8 KiB" : "2 passes, 64 MiB")
              << "; wrk " << settings.threads << " threads, " << settings.connections
              << " connections, " << settings.seconds << " s" << std::endl;
    // SQLite runs first with an empty connection string. The PostgreSQL cluster is created only
    // after that, inside the try block, so a failure to start it is reported with exit code 1.
    measure(settings, Backend::sqlite, "");
    kestrilo::storage::testing::PostgresCluster cluster;
    measure(settings, Backend::postgresql, cluster.create_database("bench"));
  } catch (const std::exception& error) {
    std::cerr << error.what() << "\n";
    return 1;
  }
  return 0;
}
