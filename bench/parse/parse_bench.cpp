// parse_proxy_list over 1,000,000 mixed lines, session id draws included.
//   build/bin/bench_parse --benchmark_repetitions=5
#include "kestrilo/checking/proxy_parser.hpp"
#include "kestrilo/checking/session_id.hpp"

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

namespace {

// The fixed seed makes every run parse the same lines. Each block of eight holds two plain ip:port
// lines, one with a password containing colons and an "@", one with login credentials after "@"
// plus a trailing space and CR, and two socks5 lines. It also holds one non-ASCII host name. Index
// 7 of each block alternates between an empty line and a comment line.
std::vector<std::string> mixed_lines(std::size_t count) {
  std::mt19937 rng(12345);
  const auto octet = [&] { return std::to_string(rng() % 256); };
  const auto ip = [&] { return octet() + "." + octet() + "." + octet() + "." + octet(); };
  // Ports fall between 1 and 65535, so none is 0.
  const auto port = [&] { return std::to_string(1 + rng() % 65535); };
  std::vector<std::string> lines;
  lines.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    switch (i % 8) {
      case 0:
      case 1:
        lines.push_back(ip() + ":" + port());
        break;
      case 2:
        lines.push_back(ip() + ":" + port() + ":user" + std::to_string(i) + ":pa:ss@word");
        break;
      case 3:
        lines.push_back(ip() + ":" + port() + "@login_" + std::to_string(i) + ":secret \r");
        break;
      case 4:
        lines.push_back("socks5://u" + std::to_string(i) + ":p@ss@" + ip() + ":" + port());
        break;
      case 5:
        lines.push_back("socks5://proxy-" + std::to_string(i) + ".example.net:" + port());
        break;
      case 6:
        lines.push_back("прокси-" + std::to_string(i) + ".рф:" + port());
        break;
      default:
        lines.push_back(i % 16 == 7 ? "" : "# not a proxy line: " + ip());
        break;
    }
  }
  return lines;
}

// The lines are built outside the timed loop, so each iteration times only the parse of the full
// list. SetItemsProcessed reports lines per second.
void BM_ParseProxyList(benchmark::State& state) {
  const auto lines = mixed_lines(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto entries = kestrilo::parse_proxy_list(lines);
    benchmark::DoNotOptimize(entries.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
// One million lines, with at least two seconds of iterations per run.
BENCHMARK(BM_ParseProxyList)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Times the session id draws on their own, apart from the parsing.
void BM_GenerateSessionId(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kestrilo::generate_session_id());
}
BENCHMARK(BM_GenerateSessionId);

}  // namespace

BENCHMARK_MAIN();
