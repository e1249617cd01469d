#include <pthread.h>

#include <string>

#include "kestrilo/platform/thread.hpp"

namespace kestrilo::platform::detail {
namespace {

struct Start {
  std::string name;
  void (*run)(void*);
  void* context;
};

void* thread_main(void* argument) {
  const auto* start = static_cast<const Start*>(argument);
  // Linux takes a name of at most 15 bytes; naming is a help to debuggers, never a failure.
  if (!start->name.empty()) pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
  start->run(start->context);
  return nullptr;
}

}  // namespace

Result<void> run_and_wait(std::string_view name, std::size_t stack_size, void (*run)(void*),
                          void* context) {
  Start start{std::string(name), run, context};
  pthread_attr_t attributes;
  int error = pthread_attr_init(&attributes);
  if (error != 0) return os_error(error);
  error = pthread_attr_setstacksize(&attributes, stack_size);
  pthread_t thread{};
  if (error == 0) error = pthread_create(&thread, &attributes, thread_main, &start);
  pthread_attr_destroy(&attributes);
  if (error != 0) return os_error(error);
  // A thread made joinable here, joined once by the thread that made it: this cannot fail.
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace kestrilo::platform::detail
