// store: key-value stores, each a JSON file in the application's data folder, named by the
// page ("settings.json"); a name is a plain file name, never a path.
//
// What the store keeps is what its file has: a change goes to the file first and to the data in
// memory only once the file has it, so a refused write (a full disk) leaves the store as it was,
// the next write has only its own change to make room for, and a value that was reported as not
// saved is never saved later. A file that is there but cannot be read as a JSON object
// (truncated, another kind of value, a byte that is not UTF-8, nested too deep) is never written
// over: it is kept aside as "<name>.unreadable-<UTC time>" with one line on standard error, and
// the store starts empty. What a save killed midway leaves beside a store (".<name>.new-*") is
// removed at start.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include "kestrilo/formats/json_text.hpp"
#include "kestrilo/formats/rfc3339.hpp"
#include "kestrilo/platform/file_system.hpp"
#include "kestrilo/platform/text.hpp"
#include "kestrilo/shell/plugins.hpp"

namespace kestrilo::shell::plugins {
namespace {

namespace fs = std::filesystem;

bool plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\") == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The store a command names: a plain file name, and its file in the data folder.
struct StoreName {
  struct Value {
    std::string name;
    fs::path file;
  };
  std::string_view key;

  Result<Value> read(const CommandRequest& request) const {
    auto name = read_string(request, key);
    if (!name) return name.error();
    if (!plain_file_name(*name)) {
      return Error::invalid_argument("a store is named by a plain file name, not " + *name);
    }
    auto dir = request.app.path().app_data_dir();
    if (!dir) return dir.error();
    return Value{*name, *dir / *name};
  }
};

// The store file's data, or why it is not a store: an error of the file system, or text that is
// not one JSON object.
Result<Json> parse_store(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  if (!in || in.bad()) return Error::failed("it cannot be opened or read");
  Json data;
  try {
    data = formats::parse_json_text(text.str());
  } catch (const formats::JsonTextError& e) {
    return Error::failed(e.what());
  }
  if (!data.is_object()) {
    return Error::failed("it holds " + std::string(data.type_name()) + ", not an object");
  }
  return data;
}

// "20250102T030405Z": the time now in the basic form of ISO 8601 (RFC 3339 without its "-" and
// ":"), which any file system takes in a name.
std::string compact_utc_now() {
  std::string text = formats::format_rfc3339(std::chrono::system_clock::now());
  std::erase_if(text, [](char c) { return c == '-' || c == ':'; });
  return text;
}

// Moves the unreadable `file` to a free name beside it that says so, and answers that name.
Result<fs::path> keep_aside(const fs::path& file) {
  const std::string stem =
      platform::path_to_utf8(file.filename()) + ".unreadable-" + compact_utc_now();
  for (int n = 1; n < 100; ++n) {
    const fs::path aside = file.parent_path() /
                           platform::path_from_utf8(n == 1 ? stem : stem + "-" + std::to_string(n));
    std::error_code ec;
    if (fs::exists(fs::symlink_status(aside, ec))) continue;
    fs::rename(file, aside, ec);
    if (ec) return Error::failed(ec.message());
    return aside;
  }
  return Error::failed("every name for it is taken");
}

// The data of the store in `file`: empty when there is no file yet, or when the file cannot be
// read and has been kept aside; an error while an unreadable file is still in the store's place.
Result<Json> load(const fs::path& file) {
  std::error_code ec;
  if (fs::symlink_status(file, ec).type() == fs::file_type::not_found) return Json::object();
  auto data = parse_store(file);
  if (data) return data;
  const std::string shown = platform::path_to_utf8(file);
  auto aside = keep_aside(file);
  if (!aside) {
    return Error::failed("the store " + shown + " cannot be read (" + data.error().message +
                         ") nor kept aside (" + aside.error().message +
                         "); it is left as it is and not written");
  }
  std::fprintf(stderr, "store: %s cannot be read (%s); kept it as %s and started empty\n",
               shown.c_str(), data.error().message.c_str(),
               platform::path_to_utf8(aside->filename()).c_str());
  return Json::object();
}

// Writes through a new file that takes the old one's place whole, so that a failed write (or a
// crash) never leaves half a store.
Result<void> save(const fs::path& file, const Json& data) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (auto written = platform::write_file_replacing(file, data.dump(2)); !written) {
    return Error::failed("Failed to save the store " + platform::path_to_utf8(file) + ": " +
                         written.error().message);
  }
  return {};
}

using Named = StoreName::Value;

// Makes `next` the store's data once its file has it, and answers `answer`; on a failure the
// data stays as it was.
Result<Json> commit(const Named& store, Json& data, Json next, Json answer = nullptr) {
  if (auto saved = save(store.file, next); !saved) return saved.error();
  data = std::move(next);
  return answer;
}

// What the commands do to the store they name, whose data is open in `data`.
Result<Json> name_of(const Named& store, Json&) { return Json(store.name); }
Result<Json> set(const Named& store, Json& data, const std::string& key, const Json& value) {
  Json next = data;
  next[key] = value;
  return commit(store, data, std::move(next));
}
Result<Json> get(const Named&, Json& data, const std::string& key) {
  auto found = data.find(key);
  return found == data.end() ? Json::array({nullptr, false}) : Json::array({*found, true});
}
Result<Json> has(const Named&, Json& data, const std::string& key) {
  return Json(data.contains(key));
}
Result<Json> erase(const Named& store, Json& data, const std::string& key) {
  if (!data.contains(key)) return Json(false);
  Json next = data;
  next.erase(key);
  return commit(store, data, std::move(next), Json(true));
}
Result<Json> clear(const Named& store, Json& data) { return commit(store, data, Json::object()); }
Result<Json> length(const Named&, Json& data) { return Json(data.size()); }
Result<Json> save_store(const Named& store, Json& data) {
  if (auto saved = save(store.file, data); !saved) return saved.error();
  return Json(nullptr);
}
// Every entry of the store, as `entry` makes it of a key and its value.
template <Json (*entry)(const std::string& key, const Json& value)>
Result<Json> list(const Named&, Json& data) {
  Json out = Json::array();
  for (auto& [k, v] : data.items()) out.push_back(entry(k, v));
  return out;
}
Json key_of(const std::string& k, const Json&) { return k; }
Json value_of(const std::string&, const Json& v) { return v; }
Json entry_of(const std::string& k, const Json& v) { return Json::array({k, v}); }

class Store final : public Plugin {
 public:
  std::string_view name() const override { return "store"; }

  // Nothing saves yet: what a killed save left in the data folder goes.
  Result<void> initialize(const AppHandle& app, const Json&) override {
    auto dir = app.path().app_data_dir();
    if (!dir) return {};
    if (auto removed = platform::remove_replacement_leftovers(*dir); !removed) {
      std::fprintf(stderr, "store: %s\n", removed.error().text().c_str());
    }
    return {};
  }

 private:
  // The handler that runs `body` on the named store, holding the stores meanwhile. A store's
  // data is read from its file when it is first named, and again on `reload`; while its file
  // can be neither read nor kept aside the store is not open, and the command answers why.
  template <class... Args>
  auto open(Result<Json> (*body)(const Named&, Json&, Args...), bool reload = false) {
    return [this, body, reload](CommandRequest&, const Named& store, Args... args) -> Result<Json> {
      std::lock_guard lock(mutex_);
      auto it = stores_.find(store.name);
      if (it == stores_.end() || reload) {
        auto data = load(store.file);
        if (!data) {
          if (it != stores_.end()) stores_.erase(it);
          return data.error();
        }
        it = stores_.insert_or_assign(store.name, std::move(data).value()).first;
      }
      return body(store, it->second, args...);
    };
  }

 public:
  CommandTable commands() override {
    using arg::Any;
    using arg::Text;
    const auto named = with(StoreName{"path"});
    const auto keyed = with(StoreName{"path"}, Text{"key"});
    CommandTable table;
    table.add("load", named, open(name_of));
    table.add("get_store", named, open(name_of));
    table.add("reload", named, open(name_of, /*reload=*/true));
    table.add("set", with(StoreName{"path"}, Text{"key"}, Any{"value"}), open(set));
    table.add("get", keyed, open(get));
    table.add("has", keyed, open(has));
    table.add("delete", keyed, open(erase));
    table.add("clear", named, open(clear));
    table.add("reset", named, open(clear));
    table.add("keys", named, open(list<key_of>));
    table.add("values", named, open(list<value_of>));
    table.add("entries", named, open(list<entry_of>));
    table.add("length", named, open(length));
    table.add("save", named, open(save_store));
    return table;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, Json, std::less<>> stores_;
};

}  // namespace

std::unique_ptr<Plugin> store() { return std::make_unique<Store>(); }

}  // namespace kestrilo::shell::plugins
