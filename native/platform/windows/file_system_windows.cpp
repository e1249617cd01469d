#include <windows.h>

#include "../common/folder_internal.hpp"
#include "../common/replacing_internal.hpp"
#include "kestrilo/platform/file_system.hpp"
#include "kestrilo/platform/text.hpp"

namespace kestrilo::platform {
namespace {

namespace fs = std::filesystem;

class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (valid()) CloseHandle(handle_);
  }
  [[nodiscard]] bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  [[nodiscard]] HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

}  // namespace

namespace detail {

Result<void> make_folder(const fs::path& path) {
  if (!CreateDirectoryW(path.c_str(), nullptr)) return last_os_error();
  return {};
}

bool is_missing_parent(const Error& error) { return error.os_code == ERROR_PATH_NOT_FOUND; }

bool is_folder(const fs::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace detail

Result<FileAttributes> file_attributes(const fs::path& path) {
  // Opening the file (rather than GetFileAttributesW, which describes a link itself) follows
  // symbolic links and junctions; backup semantics let a folder be opened too.
  Handle file(CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) return last_os_error();
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file.get(), &info)) return last_os_error();
  return FileAttributes{(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0};
}

Result<void> write_file(const fs::path& path, std::string_view bytes) {
  Handle file(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return last_os_error();
  while (!bytes.empty()) {
    DWORD written = 0;
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1U << 30));
    if (!WriteFile(file.get(), bytes.data(), chunk, &written, nullptr)) return last_os_error();
    bytes.remove_prefix(written);
  }
  return {};
}

Result<std::string> read_text_file(const fs::path& path) {
  Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return last_os_error();
  std::string text;
  char buffer[8192];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) return last_os_error();
    if (got == 0) break;
    text.append(buffer, got);
  }
  if (!decode_utf8(text)) return Error{"stream did not contain valid UTF-8", std::nullopt};
  return text;
}

Result<void> replace_file(const fs::path& from, const fs::path& to) {
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return last_os_error();
  return {};
}

Result<void> write_file_replacing(const fs::path& target, std::string_view bytes) {
  // The new file, closed and then deleted unless it has taken the target's place: Windows
  // deletes no file that is still open here.
  struct NewFile {
    fs::path path;
    HANDLE handle = INVALID_HANDLE_VALUE;
    bool keep = false;
    NewFile() = default;
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;
    ~NewFile() {
      if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
      if (!keep) DeleteFileW(path.c_str());
    }
  } temp;

  // CREATE_NEW under a name of its own, so no other file is ever written through; a name that
  // is taken is followed by another. Files here have no permission bits: the new one takes the
  // access the folder hands down, as the target did when it was made.
  for (int attempt = 0; temp.handle == INVALID_HANDLE_VALUE; ++attempt) {
    const fs::path path = detail::replacement_path(target);
    temp.handle = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (temp.handle == INVALID_HANDLE_VALUE) {
      const Error error = last_os_error();
      if (error.os_code != ERROR_FILE_EXISTS || attempt == 99) {
        temp.keep = true;  // nothing was made
        return detail::failed_step("cannot write beside", target, error);
      }
    } else {
      temp.path = path;
    }
  }

  while (!bytes.empty()) {
    DWORD written = 0;
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1U << 30));
    if (!WriteFile(temp.handle, bytes.data(), chunk, &written, nullptr)) {
      return detail::failed_step("cannot write", temp.path, last_os_error());
    }
    bytes.remove_prefix(written);
  }
  if (!FlushFileBuffers(temp.handle)) {
    return detail::failed_step("cannot flush", temp.path, last_os_error());
  }
  const HANDLE handle = temp.handle;
  temp.handle = INVALID_HANDLE_VALUE;
  if (!CloseHandle(handle)) return detail::failed_step("cannot close", temp.path, last_os_error());
  if (auto moved = replace_file(temp.path, target); !moved) {
    return detail::failed_step("cannot move the new file to", target, moved.error());
  }
  temp.keep = true;
  return {};
}

// Windows writes a folder's entries itself; a program cannot flush a folder there.
void flush_folder(const fs::path&) {}

// Writing by name in a folder held open needs the native API's relative opens; nothing of the
// Windows build writes a file the user picked, so it fails clearly until it does.
struct OpenFolder::Impl {};
OpenFolder::OpenFolder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
OpenFolder::OpenFolder(OpenFolder&&) noexcept = default;
OpenFolder& OpenFolder::operator=(OpenFolder&&) noexcept = default;
OpenFolder::~OpenFolder() = default;
Result<OpenFolder> OpenFolder::open(const fs::path& path) {
  return Error::not_supported("open " + path_to_utf8(path) +
                              ": not supported on Windows by this build");
}
bool OpenFolder::same_folder(const OpenFolder&) const { return false; }
Result<void> OpenFolder::write_file(const fs::path&, std::string_view, bool) const {
  return Error::not_supported(
      "writing in an open folder is not supported on Windows by this build");
}

}  // namespace kestrilo::platform
