/*
 * Starts child processes on Windows and reads the current process's own command line. spawn
 * creates two anonymous pipes and hands the child one end of each, plus a copy of our standard
 * error. The returned ChildProcess owns the process and thread handles and our two pipe ends, and
 * closes them when it goes. write_stdin and read_stdout loop over synchronous WriteFile and
 * ReadFile calls, and close_stdin is how the child sees end of file. start_detached builds a full
 * command line with quoted_argument and keeps no handle, while replace_process always fails with
 * not_supported.
 */
#include <windows.h>
// Keep this order: shellapi.h needs windows.h first.
#include <shellapi.h>

#include <vector>

#include "wide.hpp"

#include "kestrilo/platform/process.hpp"

namespace kestrilo::platform {
namespace {

// Treats both nullptr and INVALID_HANDLE_VALUE as no handle, and resets the handle to nullptr so
// that a second call does nothing. For example, close_stdin followed later by ~Impl closes the
// handle only once.
void close_handle(HANDLE& handle) {
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  handle = nullptr;
}

// Holds the child's side of each pipe and the stderr copy inside spawn, so every early return
// closes them. After CreateProcessW they close too, since the child holds its own inherited
// copies. Copying is deleted so that one handle is never closed twice.
class OwnedHandle {
 public:
  OwnedHandle() = default;
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() { close_handle(handle); }
  HANDLE handle = nullptr;
};

// The command line of a program started without arguments: its path in quotes.
std::wstring quoted(const std::wstring& program) { return L"\"" + program + L"\""; }

// One argument as the C runtime's parser reads it back: quoted when it holds blanks or quotes,
// backslashes doubled before a quote and before the closing quote.
std::wstring quoted_argument(const std::wstring& argument) {
  // A non-empty argument without blanks or quotes passes through as it is. An empty argument must
  // become "" or it would vanish from the command line.
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    return argument;
  }
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless a quote follows. Before a quote they are doubled and one more
    // escapes the quote: a\"b becomes "a\\\"b", which the parser reads back as a\"b.
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

}  // namespace

// Our ends of the pipes plus the child's process and thread handles, all closed by the destructor.
// Any of them may already be null.
struct ChildProcess::Impl {
  HANDLE process = nullptr;
  HANDLE thread = nullptr;
  HANDLE stdin_write = nullptr;
  HANDLE stdout_read = nullptr;

  ~Impl() {
    close_handle(stdin_write);
    close_handle(stdout_read);
    close_handle(thread);
    close_handle(process);
  }
};

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;

Result<ChildProcess> ChildProcess::spawn(const std::filesystem::path& program) {
  auto impl = std::make_unique<Impl>();
  // Both ends of each pipe start inheritable. Without the two SetHandleInformation calls below,
  // the child could also inherit our write end of its stdin and would then never see end of file.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  OwnedHandle child_stdin;
  OwnedHandle child_stdout;
  OwnedHandle child_stderr;
  // On failure the Impl destructor closes whatever handles were already made.
  if (!CreatePipe(&child_stdin.handle, &impl->stdin_write, &inheritable, 0)) {
    return last_os_error();
  }
  if (!CreatePipe(&impl->stdout_read, &child_stdout.handle, &inheritable, 0)) {
    return last_os_error();
  }
  // Our ends stay here.
  SetHandleInformation(impl->stdin_write, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(impl->stdout_read, HANDLE_FLAG_INHERIT, 0);

  // The child shares our standard error through an inheritable copy of it, when we have one.
  const HANDLE own_stderr = GetStdHandle(STD_ERROR_HANDLE);
  if (own_stderr != nullptr && own_stderr != INVALID_HANDLE_VALUE) {
    // If duplication fails, the child starts with a null standard error rather than spawn failing.
    if (!DuplicateHandle(GetCurrentProcess(), own_stderr, GetCurrentProcess(), &child_stderr.handle,
                         0, TRUE, DUPLICATE_SAME_ACCESS)) {
      child_stderr.handle = nullptr;
    }
  }

  // Only the child's three handles are inherited, even while other threads start processes.
  std::vector<HANDLE> inherited{child_stdin.handle, child_stdout.handle};
  if (child_stderr.handle != nullptr) inherited.push_back(child_stderr.handle);
  // This first call, with no list, only reports the needed size in list_size. The second call
  // builds the list in storage of that size.
  SIZE_T list_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  std::vector<char> list_storage(list_size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_storage.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &list_size)) return last_os_error();
  // If the list cannot be set, the child starts without it and inherits every inheritable handle
  // of this process. That is where clearing the flag on our own ends matters.
  const bool listed =
      UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                inherited.size() * sizeof(HANDLE), nullptr, nullptr) != FALSE;

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = child_stdin.handle;
  startup.StartupInfo.hStdOutput = child_stdout.handle;
  startup.StartupInfo.hStdError = child_stderr.handle;
  DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT;
  if (listed) {
    startup.lpAttributeList = attributes;
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }

  const std::wstring application = program.native();
  std::wstring command_line = quoted(application);
  PROCESS_INFORMATION info{};
  // Handle inheritance must be TRUE for the standard handles to reach the child, and the attribute
  // list narrows it to the listed ones. The command line is only the quoted path, so the child
  // gets no arguments.
  const BOOL started = CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr,
                                      TRUE, flags, nullptr, nullptr, &startup.StartupInfo, &info);
  // The error is read before DeleteProcThreadAttributeList, which could overwrite the thread's
  // last error.
  const Error failure = started ? Error{} : last_os_error();
  DeleteProcThreadAttributeList(attributes);
  if (!started) return failure;
  // Only on success do the process and thread handles move into impl. The child's pipe ends close
  // when the OwnedHandles leave scope.
  impl->process = info.hProcess;
  impl->thread = info.hThread;
  return ChildProcess(std::move(impl));
}

Result<void> ChildProcess::write_stdin(std::string_view bytes) {
  if (impl_->stdin_write == nullptr) return os_error(ERROR_INVALID_HANDLE);
  while (!bytes.empty()) {
    DWORD written = 0;
    // Each call writes at most 1 GiB, so the size fits in a DWORD, and the loop also covers
    // partial writes. A 3 GiB string takes at least three calls.
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1U << 30));
    if (!WriteFile(impl_->stdin_write, bytes.data(), chunk, &written, nullptr)) {
      return last_os_error();
    }
    bytes.remove_prefix(written);
  }
  return {};
}

// Afterwards write_stdin fails with ERROR_INVALID_HANDLE, because close_handle leaves the handle
// null.
void ChildProcess::close_stdin() { close_handle(impl_->stdin_write); }

Result<std::size_t> ChildProcess::read_stdout(char* buffer, std::size_t size) {
  if (impl_->stdout_read == nullptr) return os_error(ERROR_INVALID_HANDLE);
  DWORD got = 0;
  // One call returns at most 1 GiB, possibly fewer bytes than asked for. A result of 0 means end
  // of file.
  const auto chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1U << 30));
  if (!ReadFile(impl_->stdout_read, buffer, chunk, &got, nullptr)) {
    // The writer closing its end is the pipe's end of file.
    if (GetLastError() == ERROR_BROKEN_PIPE) return std::size_t{0};
    return last_os_error();
  }
  return static_cast<std::size_t>(got);
}

void ChildProcess::close_stdout() { close_handle(impl_->stdout_read); }

Result<void> start_detached(const std::filesystem::path& program,
                            const std::vector<std::string>& arguments) {
  const std::wstring application = program.native();
  std::wstring command_line = quoted(application);
  // Each UTF-8 argument is converted and quoted, then added after the program path with a space.
  // For example {"a b", "c"} gives "C:\p.exe" "a b" c.
  for (const auto& argument : arguments) command_line += L" " + quoted_argument(to_wide(argument));
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  // No handle is inherited; the program gets a process group of its own and no console.
  if (!CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                      CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT,
                      nullptr, nullptr, &startup, &info)) {
    return last_os_error();
  }
  // Closing both handles does not end the child; it only means nothing here waits on it.
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return {};
}

std::vector<std::string> process_arguments() {
  int count = 0;
  // A null result from the split yields an empty vector. Otherwise the array is released with
  // LocalFree once every entry has been converted to UTF-8.
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  if (argv == nullptr) return args;
  for (int i = 0; i < count; ++i) args.push_back(utf16_to_utf8_lossy(as_utf16(argv[i])));
  LocalFree(argv);
  return args;
}

// Always returns not_supported, whatever the program and arguments.
Error replace_process(const std::filesystem::path&, const std::vector<std::string>&) {
  return Error::not_supported("a process cannot be replaced in place on Windows");
}

}  // namespace kestrilo::platform
