// The registry stand-in: one JSON file in the application's configuration folder maps each key
// of HKEY_CURRENT_USER to its values by name (the default value under the empty name). Key names
// compare without regard to ASCII letter case, as on Windows; a key keeps the spelling it was
// created with. Every change is a locked read-modify-write that replaces the file atomically.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "kestrilo/formats/json_text.hpp"
#include "kestrilo/platform/file_system.hpp"
#include "kestrilo/platform/known_folders.hpp"
#include "kestrilo/platform/registry.hpp"

namespace kestrilo::platform {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kStoreFile = "registry-hkcu.json";
constexpr const char* kLockFile = "registry-hkcu.lock";

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  return out;
}

// "a\\b\\\\c\\" -> "a\\b\\c": empty pieces carry no name.
std::string canonical_key(std::string_view subkey) {
  std::string out;
  std::size_t start = 0;
  while (start <= subkey.size()) {
    const std::size_t end = std::min(subkey.find('\\', start), subkey.size());
    if (end > start) {
      if (!out.empty()) out.push_back('\\');
      out.append(subkey.substr(start, end - start));
    }
    start = end + 1;
  }
  return out;
}

// The store's key that names `key`, ignoring letter case, or `key` itself when there is none.
std::string stored_name(const json& store, const std::string& key) {
  const std::string wanted = lower_ascii(key);
  for (const auto& [name, values] : store.items()) {
    if (lower_ascii(name) == wanted) return name;
  }
  return key;
}

class StoreLock {
 public:
  explicit StoreLock(int fd) : fd_(fd) {}
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  ~StoreLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }

 private:
  int fd_;
};

Result<fs::path> store_folder() {
  auto dir = app_config_dir();
  if (!dir) return dir.error();
  if (auto made = create_directory_tree(*dir); !made) return made.error();
  return *dir;
}

Result<json> load(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return json::object();
  auto text = read_text_file(file);
  if (!text) return text.error();
  try {
    json store = formats::parse_json_text(*text);
    if (store.is_object()) return store;
    return Error{"the registry store " + file.string() + " is damaged: not a JSON object",
                 std::nullopt};
  } catch (const formats::JsonTextError& e) {
    return Error{"the registry store " + file.string() + " is damaged: " + e.what(), std::nullopt};
  }
}

Result<void> save(const fs::path& file, const json& store) {
  const fs::path temporary = fs::path(file).concat(".tmp");
  if (auto written = write_file(temporary, store.dump(2) + "\n"); !written) return written;
  return replace_file(temporary, file);
}

// Runs `change` on the store under the lock and writes the result back.
template <class F>
Result<void> update_store(F&& change) {
  auto folder = store_folder();
  if (!folder) return folder.error();
  const int fd = ::open((*folder / kLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return last_os_error();
  StoreLock lock(fd);
  if (::flock(fd, LOCK_EX) != 0) return last_os_error();
  const fs::path file = *folder / kStoreFile;
  auto store = load(file);
  if (!store) return store.error();
  change(*store);
  return save(file, *store);
}

}  // namespace

struct CurrentUserKey::Impl {
  std::string name;
};

CurrentUserKey::CurrentUserKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CurrentUserKey::CurrentUserKey(CurrentUserKey&&) noexcept = default;
CurrentUserKey& CurrentUserKey::operator=(CurrentUserKey&&) noexcept = default;
CurrentUserKey::~CurrentUserKey() = default;

Result<CurrentUserKey> CurrentUserKey::create(std::string_view subkey) {
  std::string key = canonical_key(subkey);
  auto made = update_store([&](json& store) {
    // Every key on the way exists afterwards, as RegCreateKeyExW leaves them.
    std::size_t end = 0;
    while (end != std::string::npos) {
      end = key.find('\\', end + 1);
      const std::string prefix = stored_name(store, key.substr(0, end));
      if (!store.contains(prefix)) store[prefix] = json::object();
    }
    key = stored_name(store, key);
  });
  if (!made) return made.error();
  return CurrentUserKey(std::make_unique<Impl>(Impl{key}));
}

Result<void> CurrentUserKey::set_default_value(std::string_view text) {
  const std::string value(text);
  return update_store([&](json& store) {
    json& values = store[stored_name(store, impl_->name)];
    if (!values.is_object()) values = json::object();
    values[""] = value;
  });
}

Result<std::optional<std::string>> read_default_value(std::string_view subkey) {
  auto dir = app_config_dir();
  if (!dir) return dir.error();
  auto store = load(*dir / kStoreFile);
  if (!store) return store.error();
  const std::string name = stored_name(*store, canonical_key(subkey));
  if (!store->contains(name)) return std::optional<std::string>{};
  const json& values = (*store)[name];
  if (!values.is_object() || !values.contains("") || !values[""].is_string()) {
    return std::optional<std::string>{};
  }
  return std::optional<std::string>{values[""].get<std::string>()};
}

}  // namespace kestrilo::platform
