#include <windows.h>

#include <string>

#include "kestrilo/platform/thread.hpp"
#include "wide.hpp"

namespace kestrilo::platform::detail {
namespace {

struct Start {
  std::wstring name;
  void (*run)(void*);
  void* context;
};

// SetThreadDescription exists from Windows 10 1607 on, and the compiler's headers may lack it:
// looked up when the thread starts, and left out where the system has none.
void name_this_thread(const std::wstring& name) {
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) return;
  const auto found = GetProcAddress(kernel, "SetThreadDescription");
  if (found == nullptr) return;
  const auto set_description =
      reinterpret_cast<SetDescription>(reinterpret_cast<void (*)()>(found));
  set_description(GetCurrentThread(), name.c_str());
}

DWORD WINAPI thread_main(LPVOID argument) {
  const auto* start = static_cast<const Start*>(argument);
  if (!start->name.empty()) name_this_thread(start->name);
  start->run(start->context);
  return 0;
}

}  // namespace

Result<void> run_and_wait(std::string_view name, std::size_t stack_size, void (*run)(void*),
                          void* context) {
  Start start{to_wide(name), run, context};
  // The size is the stack's reservation, which the thread's stack may grow to; without the
  // flag it would be only what is committed at the start.
  const HANDLE thread = CreateThread(nullptr, stack_size, thread_main, &start,
                                     STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == nullptr) return last_os_error();
  // A handle of our own with every right, waited on without a limit: this cannot fail.
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  return {};
}

}  // namespace kestrilo::platform::detail
