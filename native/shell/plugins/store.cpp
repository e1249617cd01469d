// store: key-value stores, each a JSON file in the application's data folder, named by the
// page ("settings.json"); a name is a plain file name, never a path.
#include <fstream>
#include <map>
#include <mutex>

#include "kestrilo/platform/file_system.hpp"
#include "kestrilo/shell/plugins.hpp"

namespace kestrilo::shell::plugins {
namespace {

bool plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\") == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The store a command names: a plain file name, and its file in the data folder.
struct StoreName {
  struct Value {
    std::string name;
    std::filesystem::path file;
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

Json read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return Json::object();
  Json data = Json::parse(in, nullptr, false);
  return data.is_object() ? data : Json::object();
}

// Writes through a new file that takes the old one's place whole, so that a failed write (or a
// crash) never leaves half a store; answers `answer` when it is written.
Result<Json> save(const std::filesystem::path& file, const Json& data, Json answer = nullptr) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (auto written = platform::write_file_replacing(file, data.dump(2)); !written) {
    return Error::failed("Failed to save the store " + file.string() + ": " +
                         written.error().message);
  }
  return answer;
}

using Named = StoreName::Value;

// What the commands do to the store they name, whose data is open in `data`.
Result<Json> name_of(const Named& store, Json&) { return Json(store.name); }
Result<Json> set(const Named& store, Json& data, const std::string& key, const Json& value) {
  data[key] = value;
  return save(store.file, data);
}
Result<Json> get(const Named&, Json& data, const std::string& key) {
  auto found = data.find(key);
  return found == data.end() ? Json::array({nullptr, false}) : Json::array({*found, true});
}
Result<Json> has(const Named&, Json& data, const std::string& key) {
  return Json(data.contains(key));
}
Result<Json> erase(const Named& store, Json& data, const std::string& key) {
  if (data.erase(key) == 0) return Json(false);
  return save(store.file, data, Json(true));
}
Result<Json> clear(const Named& store, Json& data) {
  data = Json::object();
  return save(store.file, data);
}
Result<Json> length(const Named&, Json& data) { return Json(data.size()); }
Result<Json> save_store(const Named& store, Json& data) { return save(store.file, data); }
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

 private:
  // The handler that runs `body` on the named store, holding the stores meanwhile. A store's
  // data is read from its file when it is first named, and again on `reload`.
  template <class... Args>
  auto open(Result<Json> (*body)(const Named&, Json&, Args...), bool reload = false) {
    return [this, body, reload](CommandRequest&, const Named& store, Args... args) {
      std::lock_guard lock(mutex_);
      auto [it, fresh] = stores_.try_emplace(store.name, Json::object());
      if (fresh || reload) it->second = read_file(store.file);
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
