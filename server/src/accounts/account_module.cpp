/*
 * Builds the account machinery from the service configuration, puts it behind HTTP routes, and
 * checks access tokens for the rest of the server. State owns everything: it parses the accounts
 * and database sections, opens the database, picks a clock and a mailer, and builds AccountService
 * and then AccountApi on top of them. The last step of construction starts a thread that prunes
 * every ten minutes; the destructor stops and joins it. Each registered route forwards to
 * State::answer, which turns the framework request into an ApiRequest and the ApiResponse back
 * into a Response.
 */
#include "accounts/account_module.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "accounts/account_api.hpp"
#include "accounts/account_service.hpp"
#include "accounts/accounts_config.hpp"
#include "accounts/client_network.hpp"
#include "accounts/clock.hpp"
#include "accounts/mailer.hpp"
#include "storage/database.hpp"

namespace kestrilo::accounts {
namespace {

namespace http = boost::beast::http;

// Time between prune runs; a stop request cuts the wait short.
constexpr auto kPruneInterval = std::chrono::minutes(10);

// A configured clock file takes the place of the system clock.
std::unique_ptr<Clock> make_clock(const AccountsConfig& config) {
  if (config.clock_file) return std::make_unique<FileClock>(*config.clock_file);
  return std::make_unique<SystemClock>();
}

// Without SMTP settings, mail goes to the outbox directory, sent from mail_from.
std::unique_ptr<Mailer> make_mailer(const AccountsConfig& config, const LogSink& log) {
  if (config.smtp) return std::make_unique<SmtpMailer>(*config.smtp, log);
  return std::make_unique<OutboxMailer>(config.outbox, config.mail_from, log);
}

std::string verb_name(http::verb verb) { return std::string(http::to_string(verb)); }

}  // namespace

// Members are destroyed in reverse order of declaration, so service and api outlive nothing they
// point to; the destructor body joins the pruner before any member goes.
struct AccountModule::State {
  online::JsonLog& log;
  AccountsConfig config;
  LogSink sink;
  std::unique_ptr<storage::Database> database;
  std::unique_ptr<Clock> clock;
  std::unique_ptr<Mailer> mailer;
  std::unique_ptr<AccountService> service;
  std::unique_ptr<AccountApi> api;

  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  std::thread pruner;

  // If opening the database or building the service throws, no thread has started yet, so nothing
  // is left to join.
  State(const online::ServiceConfig& service_config, online::JsonLog& l)
      : log(l),
        config(
            accounts_config_from_json(service_config.section("accounts"), service_config.data_dir)),
        sink([&l](LogLevel level, std::string_view event, const nlohmann::json& fields) {
          switch (level) {
            case LogLevel::info:
              l.info(event, fields);
              return;
            case LogLevel::warn:
              l.warn(event, fields);
              return;
            case LogLevel::error:
              l.error(event, fields);
              return;
          }
        }) {
    const storage::DatabaseConfig database_config =
        database_config_from_json(service_config.section("database"), service_config.data_dir);
    database = storage::Database::open(database_config);
    clock = make_clock(config);
    mailer = make_mailer(config, sink);
    service = std::make_unique<AccountService>(*database, *clock, *mailer, config, sink);
    api = std::make_unique<AccountApi>(*service, sink);

    // memLimitKiB is memlimit divided by 1024, so 67108864 is logged as 65536.
    nlohmann::json fields = {
        {"database", database_config.backend == storage::Backend::sqlite ? "sqlite" : "postgresql"},
        {"mail", config.smtp ? "smtp" : "outbox"},
        {"passwordHash",
         {{"algorithm", "argon2id"},
          {"opsLimit", config.password_cost.opslimit},
          {"memLimitKiB", config.password_cost.memlimit / 1024}}},
        {"rateLimits", config.rate_limits_enabled}};
    if (database_config.backend == storage::Backend::sqlite) {
      fields["file"] = database_config.sqlite_file.string();
    }
    if (!config.smtp) fields["outbox"] = config.outbox.string();
    if (config.clock_file) fields["clockFile"] = config.clock_file->string();
    log.info("accounts_ready", fields);

    // Started last, once every member the loop reads has been set.
    pruner = std::thread([this] { prune_until_stopped(); });
  }

  // stopping is set under the lock, so the pruner cannot miss it between its check and its wait.
  ~State() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    wake.notify_all();
    pruner.join();
  }

  // One prune runs at once on start. The mutex is released during prune so the destructor never
  // waits on a slow prune. An exception escaping a thread would end the process, so errors are
  // only logged. The predicate covers spurious wakeups and a stop that comes before the wait.
  void prune_until_stopped() {
    std::unique_lock lock(mutex);
    while (!stopping) {
      lock.unlock();
      try {
        service->prune();
      } catch (const std::exception& error) {
        log.warn("accounts_prune_failed", {{"error", error.what()}});
      }
      lock.lock();
      wake.wait_for(lock, kPruneInterval, [this] { return stopping; });
    }
  }

  // A missing "v" parameter or Authorization header becomes an empty string. Clients are grouped
  // by client_network using the IPv6 prefix from the rate-limit settings.
  online::Response answer(const online::RequestContext& context, std::string operation) const {
    ApiRequest request;
    request.method = verb_name(context.method());
    request.operation = std::move(operation);
    request.version = context.query_param("v").value_or("");
    request.authorization = std::string(context.header("Authorization").value_or(""));
    request.body = context.body();
    request.client = client_network(context.client, config.rate_limits.ipv6_client_prefix);
    const ApiResponse reply = api->handle(request);
    online::Response response = online::Response::text(reply.body, "application/json",
                                                       static_cast<http::status>(reply.status));
    for (const auto& [name, value] : reply.headers) response.with_header(name, value);
    return response;
  }
};

AccountModule::AccountModule(const online::ServiceConfig& config, online::JsonLog& log)
    : state_(std::make_unique<State>(config, log)) {}

AccountModule::~AccountModule() = default;

void AccountModule::add_routes(online::Router& router, const std::string& api_base) {
  using online::Lane;
  // The lambdas hold a raw pointer, so the router must not outlive this module.
  State* state = state_.get();
  // Every operation waits on the database; these four also hash a password.
  const std::pair<const char*, Lane> operations[] = {
      {"signup", Lane::hashing},         {"verify", Lane::blocking},
      {"signin", Lane::hashing},         {"refresh", Lane::blocking},
      {"logout", Lane::blocking},        {"resend", Lane::blocking},
      {"changepassword", Lane::hashing}, {"forgotpassword", Lane::blocking},
      {"resetpassword", Lane::hashing}};
  for (const auto& [operation, lane] : operations) {
    // Each handler keeps its own operation name, a pointer to a string literal, which is safe to
    // capture by value.
    router.post(
        api_base + "/auth/" + operation,
        [state, operation = operation](const online::RequestContext& c) {
          return state->answer(c, operation);
        },
        lane);
  }
  router.get(
      api_base + "/auth/user",
      [state](const online::RequestContext& c) { return state->answer(c, "user"); },
      Lane::blocking);
  router.del(
      api_base + "/auth/account/:id",
      [state](const online::RequestContext& c) {
        // The id becomes part of the operation, e.g. "account/42".
        return state->answer(c, "account/" + c.path_param("id"));
      },
      Lane::blocking);
}

// Any token that is malformed, expired or belongs to an ended session yields false without
// throwing.
bool AccountModule::is_valid(std::string_view token) const {
  try {
    return state_->service->authenticate(token).has_value();
  } catch (const std::exception& error) {
    // The token may well be good: answering 401 would tell the page its session has ended. The
    // dispatcher answers 503 with Retry-After.
    if (storage::is_unavailable(error)) throw;
    state_->log.error("access_token_check_failed", {{"error", error.what()}});
    return false;
  }
}

}  // namespace kestrilo::accounts
