// The floor: the same GET through each proxy from a plain libcurl-multi program, every handle
// added to one multi handle at once and driven by curl_multi_socket_action on epoll, nothing
// else of ours.
//   curl_multi_floor <url> <timeout seconds> <list file> [CA file]
// List lines "host:port" (HTTP proxies) or "socks5://host:port"; "{n}" in the URL becomes the
// line's number, so that every query has a host name of its own as ours do. Writes every line
// answered 200 to "<list file>.floor".
#include "bench_report.hpp"
#include "multi_run.hpp"

#include <curl/curl.h>
#include <sys/resource.h>

#include <fstream>
#include <iostream>
#include <string>
#include <vector>

static std::size_t discard(char*, std::size_t size, std::size_t count, void*) {
  return size * count;
}

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::cerr << "usage: curl_multi_floor <url> <timeout seconds> <list file> [CA file]\n";
    return 2;
  }
  std::vector<std::string> proxies;
  std::ifstream in(argv[3]);
  for (std::string line; std::getline(in, line);) proxies.push_back(line);
  const std::string url = argv[1];
  const std::size_t placeholder = url.find("{n}");
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const bench::Baseline baseline;
  const auto start = std::chrono::steady_clock::now();
  CURLM* multi = curl_multi_init();
  // At its best the floor keeps within the open-file limit: libcurl holds back the transfers
  // beyond this many connections until others end.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(files.rlim_cur) - 64);
  for (std::size_t i = 0; i < proxies.size(); ++i) {
    CURL* easy = curl_easy_init();
    const std::string target = placeholder == std::string::npos
                                   ? url
                                   : std::string(url).replace(placeholder, 3, std::to_string(i));
    curl_easy_setopt(easy, CURLOPT_URL, target.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY, proxies[i].c_str());
    curl_easy_setopt(easy, CURLOPT_PRIVATE, reinterpret_cast<char*>(i));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, std::stol(argv[2]));
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(easy, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
    if (argc == 5) curl_easy_setopt(easy, CURLOPT_CAINFO, argv[4]);
    curl_multi_add_handle(multi, easy);
  }
  long ok = 0, failed = 0;
  std::ofstream alive(std::string(argv[3]) + ".floor");
  bench::run_multi(multi, [&](CURL* easy, CURLcode result) {
    long status = 0;
    char* line = nullptr;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &line);
    if (result == CURLE_OK && status == 200) {
      ++ok;
      alive << proxies[reinterpret_cast<std::size_t>(line)] << "\n";
    } else {
      ++failed;
    }
  });
  const auto wall = std::chrono::steady_clock::now() - start;
  bench::report("floor", wall, ok, failed, baseline);
  curl_multi_cleanup(multi);
  return 0;
}
