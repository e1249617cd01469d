// What resolving each query's own host name costs, and what resolving through c-ares instead
// would save. Every query goes to "https://<n>.<host><path>" (the IP endpoint under a name of
// its own, as the check sends it), with libcurl's options as the check sets them, and the name
// is resolved on this machine:
//   bench_resolve <direct|socks4|socks5> <proxy host:port or -> <count> <host> <path> <CA file>
//                 <threaded|given|c-ares> <timeout seconds>
// threaded: libcurl's own resolver (Debian's build: one thread and one socket pair per lookup);
// given: the address handed to each handle with CURLOPT_RESOLVE, no lookup at all (the floor);
// c-ares: every name looked up through one c-ares channel on the event loop first, then handed
// over as with given. Prints one line of figures.
#include "bench_report.hpp"
#include "multi_run.hpp"

#include <ares.h>
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <poll.h>

#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace {

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

struct Lookup {
  std::string address;
};

// Keeps at most kWindow lookups outstanding on one channel: a burst of thousands of datagrams
// overruns the resolver's receive queue, and c-ares scans its outstanding queries on each step.
constexpr std::size_t kWindow = 64;

struct Resolver {
  ares_channel channel = nullptr;
  const std::vector<std::string>* names = nullptr;
  std::vector<Lookup> lookups;
  std::size_t next = 0;
  ares_addrinfo_hints hints{};

  void start_next();
};

struct Pending {
  Resolver* resolver;
  std::size_t index;
};

void on_address(void* arg, int status, int, ares_addrinfo* result) {
  auto* pending = static_cast<Pending*>(arg);
  Resolver& resolver = *pending->resolver;
  Lookup& lookup = resolver.lookups[pending->index];
  delete pending;
  if (status == ARES_SUCCESS && result != nullptr) {
    for (const ares_addrinfo_node* node = result->nodes; node != nullptr; node = node->ai_next) {
      if (node->ai_family != AF_INET) continue;
      char text[INET_ADDRSTRLEN];
      const auto* in = reinterpret_cast<const sockaddr_in*>(node->ai_addr);
      inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
      lookup.address = text;
      break;
    }
  }
  if (result != nullptr) ares_freeaddrinfo(result);
  resolver.start_next();
}

void Resolver::start_next() {
  if (next >= names->size()) return;
  const std::size_t index = next++;
  ares_getaddrinfo(channel, (*names)[index].c_str(), nullptr, &hints, on_address,
                   new Pending{this, index});
}

// Looks every name up through one channel, driven by poll on its sockets.
std::vector<Lookup> resolve_all(const std::vector<std::string>& names) {
  Resolver resolver;
  resolver.names = &names;
  resolver.lookups.resize(names.size());
  resolver.hints.ai_family = AF_INET;
  ares_library_init(ARES_LIB_INIT_ALL);
  ares_options options{};
  options.timeout = 2000;
  options.tries = 3;
  if (ares_init_options(&resolver.channel, &options, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES) !=
      ARES_SUCCESS) {
    return resolver.lookups;
  }
  for (std::size_t i = 0; i < kWindow; ++i) resolver.start_next();
  for (;;) {
    ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
    const int bits = ares_getsock(resolver.channel, sockets, ARES_GETSOCK_MAXNUM);
    std::vector<pollfd> fds;
    for (int k = 0; k < ARES_GETSOCK_MAXNUM; ++k) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, k)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, k)) events |= POLLOUT;
      if (events) fds.push_back(pollfd{sockets[k], events, 0});
    }
    if (fds.empty()) break;
    timeval tv{};
    const timeval* left = ares_timeout(resolver.channel, nullptr, &tv);
    poll(fds.data(), fds.size(),
         left ? static_cast<int>(left->tv_sec * 1000 + left->tv_usec / 1000) : 1000);
    for (const pollfd& fd : fds) {
      ares_process_fd(resolver.channel, (fd.revents & POLLIN) ? fd.fd : ARES_SOCKET_BAD,
                      (fd.revents & POLLOUT) ? fd.fd : ARES_SOCKET_BAD);
    }
  }
  ares_destroy(resolver.channel);
  ares_library_cleanup();
  return std::move(resolver.lookups);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 9) {
    std::cerr << "usage: bench_resolve <direct|socks4|socks5> <proxy|-> <count> <host> <path> "
                 "<CA file> <threaded|given|c-ares> <timeout seconds>\n";
    return 2;
  }
  const std::string mode = argv[1], proxy = argv[2], host = argv[4], path = argv[5], ca = argv[6],
                    way = argv[7];
  const int count = std::stoi(argv[3]);
  const long timeout = std::stol(argv[8]);
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) names.push_back(std::to_string(100000 + i) + "." + host);

  curl_global_init(CURL_GLOBAL_DEFAULT);
  const bench::Baseline baseline;
  const auto start = std::chrono::steady_clock::now();
  std::vector<Lookup> lookups;
  if (way == "c-ares") lookups = resolve_all(names);
  const auto resolved = std::chrono::steady_clock::now();

  // One multi handle on epoll, the same for every way of resolving.
  CURLM* multi = curl_multi_init();
  std::vector<curl_slist*> lists;
  for (int i = 0; i < count; ++i) {
    CURL* easy = curl_easy_init();
    const std::string url = "https://" + names[i] + path;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, timeout);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(easy, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 1024L);
    curl_easy_setopt(easy, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
    if (mode != "direct") {
      curl_easy_setopt(easy, CURLOPT_PROXY, (mode + "://" + proxy).c_str());
      curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
    }
    const std::string address = way == "given"    ? "127.0.0.1"
                                : way == "c-ares" ? lookups[i].address
                                                  : "";
    if (!address.empty()) {
      lists.push_back(curl_slist_append(nullptr, (names[i] + ":443:" + address).c_str()));
      curl_easy_setopt(easy, CURLOPT_RESOLVE, lists.back());
    }
    curl_multi_add_handle(multi, easy);
  }
  long ok = 0, failed = 0;
  bench::run_multi(multi, ok, failed);
  const auto wall = std::chrono::steady_clock::now() - start;
  const std::string name = mode + "/" + way;
  std::printf("%s lookups_s=%.3f ", name.c_str(),
              std::chrono::duration<double>(resolved - start).count());
  bench::report(name.c_str(), wall, ok, failed, baseline);
  curl_multi_cleanup(multi);
  for (curl_slist* list : lists) curl_slist_free_all(list);
  return 0;
}
