// store: key-value stores, each a JSON file in the application's data folder, named by the
// page ("settings.json"); a name is a plain file name, never a path.
#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>

#include "kestrilo/shell/plugins.hpp"

namespace kestrilo::shell::plugins {
namespace {

bool plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\") == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

class Store final : public Plugin {
 public:
  std::string_view name() const override { return "store"; }

  bool handle(std::string_view command, CommandRequest& request) override {
    static const std::vector<std::string_view> kKnown = {
        "load",  "get_store", "set",    "get",     "has",    "delete", "clear",
        "reset", "keys",      "values", "entries", "length", "save",   "reload"};
    if (std::find(kKnown.begin(), kKnown.end(), command) == kKnown.end()) return false;
    auto name = read_string(request, "path");
    if (!name) return reject_invalid_argument(request, name.error()), true;
    if (!plain_file_name(*name)) {
      request.responder.reject("a store is named by a plain file name, not " + *name);
      return true;
    }
    auto dir = request.app.path().app_data_dir();
    if (!dir) return request.responder.reject(dir.error().message), true;
    const std::filesystem::path file = *dir / *name;

    std::lock_guard lock(mutex_);
    auto [it, fresh] = stores_.try_emplace(*name, Json::object());
    Json& data = it->second;
    if (fresh || command == "reload") data = read_file(file);

    auto key = [&]() { return read_string(request, "key"); };
    if (command == "load" || command == "get_store" || command == "reload") {
      request.responder.resolve(*name);
    } else if (command == "set") {
      auto k = key();
      if (!k) return reject_invalid_argument(request, k.error()), true;
      data[*k] = request.args.value("value", Json());
      save(request, file, data);
    } else if (command == "get") {
      auto k = key();
      if (!k) return reject_invalid_argument(request, k.error()), true;
      auto found = data.find(*k);
      request.responder.resolve(found == data.end() ? Json::array({nullptr, false})
                                                    : Json::array({*found, true}));
    } else if (command == "has") {
      auto k = key();
      if (!k) return reject_invalid_argument(request, k.error()), true;
      request.responder.resolve(data.contains(*k));
    } else if (command == "delete") {
      auto k = key();
      if (!k) return reject_invalid_argument(request, k.error()), true;
      bool removed = data.erase(*k) > 0;
      if (removed)
        save(request, file, data, Json(true));
      else
        request.responder.resolve(false);
    } else if (command == "clear" || command == "reset") {
      data = Json::object();
      save(request, file, data);
    } else if (command == "keys" || command == "values" || command == "entries") {
      Json out = Json::array();
      for (auto& [k, v] : data.items()) {
        if (command == "keys") out.push_back(k);
        if (command == "values") out.push_back(v);
        if (command == "entries") out.push_back(Json::array({k, v}));
      }
      request.responder.resolve(std::move(out));
    } else if (command == "length") {
      request.responder.resolve(data.size());
    } else if (command == "save") {
      save(request, file, data);
    }
    return true;
  }

 private:
  static Json read_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return Json::object();
    Json data = Json::parse(in, nullptr, false);
    return data.is_object() ? data : Json::object();
  }

  // Writes through a temporary file so that a failed write never leaves half a store.
  static void save(CommandRequest& request, const std::filesystem::path& file, const Json& data,
                   Json answer = nullptr) {
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    const auto temp = file.string() + ".tmp";
    {
      std::ofstream out(temp, std::ios::binary | std::ios::trunc);
      out << data.dump(2);
      if (!out) {
        request.responder.reject("Failed to save the store " + file.string());
        return;
      }
    }
    std::filesystem::rename(temp, file, ec);
    if (ec)
      return request.responder.reject("Failed to save the store " + file.string() + ": " +
                                      ec.message());
    request.responder.resolve(std::move(answer));
  }

  std::mutex mutex_;
  std::map<std::string, Json, std::less<>> stores_;
};

}  // namespace

std::unique_ptr<Plugin> store() { return std::make_unique<Store>(); }

}  // namespace kestrilo::shell::plugins
