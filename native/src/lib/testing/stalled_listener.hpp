// A loopback TCP port that takes connections and never answers them, for tests of what waits on
// a stalled proxy or service.
#pragma once

#include <string>

namespace kestrilo::test {

class StalledListener {
 public:
  StalledListener();  // throws when no port can be had
  ~StalledListener();
  StalledListener(const StalledListener&) = delete;
  StalledListener& operator=(const StalledListener&) = delete;

  // "127.0.0.1:<port>"
  std::string address() const;
  // Stops listening: the connections it never took are reset, and what waited on them fails
  // at once.
  void close();

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace kestrilo::test
