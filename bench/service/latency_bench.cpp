// Latency of GET /api/ip (p50, p99, max) against the real service on loopback, alone and while
// bursts of concurrent sign-ins hash their passwords at the service's default Argon2id cost.
//
//   bench_service_latency [--burst N] [--bursts N] [--alone N] [--ip-clients N]
//                         [--interval-us N] [--hashing-threads N] [--io-threads N]
//                         [--ops-limit N] [--mem-kib N]
//
// Every request is a fresh connection, as the desktop checker makes them. The sign-ins are
// real ones (a verified account, the right password); rate limits are off so that one machine
// can send them. KESTRILO_SERVICE names another build of the service to compare with.
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kestrilo/test_support/load_average.hpp"
#include "service_harness.hpp"

namespace {

using kestrilo::accounts::testing::http_request;
using kestrilo::accounts::testing::ServiceOptions;
using kestrilo::accounts::testing::ServiceProcess;
using nlohmann::json;
using clock_type = std::chrono::steady_clock;

struct Settings {
  int burst = 50;           // sign-ins sent at once
  int bursts = 5;           // one after the other
  int alone = 0;            // IP requests measured with nothing else going on; 0: as many as
                            // were measured during the bursts
  int ip_clients = 2;       // IP clients, each asking on a schedule of its own
  int interval_us = 2000;   // between one client's requests
  int hashing_threads = 0;  // 0: the service's default
  int io_threads = 0;       // 0: the service's default
  int ops_limit = 2;        // the accounts' Argon2id cost, passes and memory:
  int mem_kib = 65536;      // the service's default
};

double ms(clock_type::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Figures {
  double p50 = 0, p99 = 0, max = 0;
  std::size_t count = 0;
};

Figures figures(std::vector<double> samples) {
  Figures f;
  if (samples.empty()) return f;
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) {
    return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * samples.size()))];
  };
  f.p50 = at(0.50);
  f.p99 = at(0.99);
  f.max = samples.back();
  f.count = samples.size();
  return f;
}

void print(const std::string& label, const Figures& f) {
  std::printf("%-34s p50 %8.2f ms   p99 %8.2f ms   max %8.2f ms   (%zu requests; %s)\n",
              label.c_str(), f.p50, f.p99, f.max, f.count,
              kestrilo::test::load_average_text().c_str());
  std::fflush(stdout);
}

// Answers other than 200 by status (-1: none at all), which count in no latency.
std::map<long, int> failures;

// IP requests from `clients` threads, each every `interval`, until `stop`; the latencies in ms.
std::vector<double> ask_ip(const ServiceProcess& service, int clients, std::atomic<bool>& stop,
                           int limit_each, std::chrono::microseconds interval) {
  std::vector<double> all;
  std::mutex mutex;
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      std::vector<double> own;
      const std::string url = service.url("/api/ip");
      // On a fixed schedule, each latency counted from the time its request was due: a stall
      // counts for every request it held back, not only for the one it caught.
      auto due = clock_type::now();
      while (!stop && (limit_each <= 0 || static_cast<int>(own.size()) < limit_each)) {
        std::this_thread::sleep_until(due);
        const auto started = due;
        due += interval;
        long status = 0;
        try {
          status = http_request("GET", url).status;
        } catch (const std::exception&) {
          status = -1;  // no answer at all
        }
        if (status != 200) {
          std::lock_guard lock(mutex);
          ++failures[status];
          continue;
        }
        own.push_back(ms(clock_type::now() - started));
      }
      std::lock_guard lock(mutex);
      all.insert(all.end(), own.begin(), own.end());
    });
  }
  for (auto& t : threads) t.join();
  return all;
}

int run(const Settings& settings) {
  ServiceOptions options;
  options.extra_config = {
      {"accessLog", false},
      {"accounts",
       {{"passwordHash", {{"opsLimit", settings.ops_limit}, {"memLimitKiB", settings.mem_kib}}},
        {"rateLimits", {{"enabled", false}}}}}};
  if (settings.hashing_threads > 0) {
    options.extra_config["lanes"] = {{"hashing", {{"threads", settings.hashing_threads}}}};
  }
  if (settings.io_threads > 0) options.extra_config["threads"] = settings.io_threads;
  ServiceProcess service(options);
  const std::string email = "bench@example.com", password = "bench-pass-1";
  // A build to compare with may write the mail only after its answer.
  service.auth("signup", {{"email", email}, {"password", password}});
  std::string code;
  for (int i = 0; i < 1000 && code.empty(); ++i) {
    code = service.last_code_to(email);
    if (code.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (service.auth("verify", {{"email", email}, {"code", code}}).status != 200) {
    throw std::runtime_error("could not create the bench account:\n" + service.log_text());
  }
  const json signin = {{"email", email}, {"password", password}};

  std::printf(
      "kestrilo-service GET /api/ip, %d IP clients each every %d us, fresh connections; "
      "%u cores\n",
      settings.ip_clients, settings.interval_us, std::thread::hardware_concurrency());
  std::atomic<bool> never{false};
  const std::chrono::microseconds interval(settings.interval_us);
  ask_ip(service, settings.ip_clients, never, 200, interval);  // warm up

  std::vector<double> during;
  std::map<long, int> outcomes;
  double burst_ms = 0;
  for (int b = 0; b < settings.bursts; ++b) {
    std::atomic<bool> stop{false};
    std::vector<double> samples;
    std::thread ip([&] { samples = ask_ip(service, settings.ip_clients, stop, 0, interval); });
    std::barrier start(settings.burst + 1);
    std::vector<long> statuses(settings.burst);
    std::vector<std::thread> clients;
    for (int i = 0; i < settings.burst; ++i) {
      clients.emplace_back([&, i] {
        start.arrive_and_wait();
        try {
          statuses[i] = service.auth("signin", signin).status;
        } catch (const std::exception&) {
          statuses[i] = -1;
        }
      });
    }
    start.arrive_and_wait();
    const auto started = clock_type::now();
    for (auto& c : clients) c.join();
    burst_ms += ms(clock_type::now() - started);
    stop = true;
    ip.join();
    during.insert(during.end(), samples.begin(), samples.end());
    for (long s : statuses) ++outcomes[s];
  }
  // Alone for as long as the bursts took, unless told otherwise: a machine that stalls now and
  // then (a virtual one) puts its stalls into the p99 of a long window and may miss a short
  // one, so both windows must be of one length to compare.
  const std::size_t alone_count =
      settings.alone > 0 ? static_cast<std::size_t>(settings.alone) : during.size();
  const Figures alone = figures(ask_ip(
      service, settings.ip_clients, never,
      static_cast<int>((alone_count + settings.ip_clients - 1) / settings.ip_clients), interval));
  print("alone", alone);
  const Figures busy = figures(during);
  print("during " + std::to_string(settings.burst) + " concurrent sign-ins", busy);
  std::printf("sign-ins: %d bursts of %d, %.0f ms a burst on average; answers:", settings.bursts,
              settings.burst, burst_ms / settings.bursts);
  for (const auto& [status, count] : outcomes) std::printf(" %ld x%d", status, count);
  std::printf("\n");
  if (!failures.empty()) {
    std::printf("IP requests without a 200:");
    for (const auto& [status, count] : failures) std::printf(" %ld x%d", status, count);
    std::printf("\n");
  }
  std::printf("p99 during the bursts / p99 alone: %.2f\n", busy.p99 / alone.p99);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (flag == "--burst") {
      settings.burst = value;
    } else if (flag == "--bursts") {
      settings.bursts = value;
    } else if (flag == "--alone") {
      settings.alone = value;
    } else if (flag == "--interval-us") {
      settings.interval_us = std::max(1, value);
    } else if (flag == "--ip-clients") {
      settings.ip_clients = std::max(1, value);
    } else if (flag == "--hashing-threads") {
      settings.hashing_threads = value;
    } else if (flag == "--io-threads") {
      settings.io_threads = value;
    } else if (flag == "--ops-limit") {
      settings.ops_limit = value;
    } else if (flag == "--mem-kib") {
      settings.mem_kib = value;
    } else {
      std::cerr << "unknown flag " << flag << "\n";
      return 2;
    }
  }
  try {
    return run(settings);
  } catch (const std::exception& error) {
    std::cerr << error.what() << "\n";
    return 1;
  }
}
