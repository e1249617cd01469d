// A script file for the headless page of the program, one JSON object per line:
//
//   {"listen": "deep-link:received"}             register a listener in window "main"
//   {"invoke": "<command>", "args": {...}}       call and record the reply
//   {"wait_event": "<event>", "timeout_ms": N}   wait for the next event of that name
//   {"events": "<event>"}                        record every payload of that name so far
//   {"wait_file": "<path>", "timeout_ms": N}     wait until the file exists
//   {"fetch": "/path"}                           request a path of the local origin
//   {"ready_file": "<path>"}                     create the file (others may go on now)
//   {"quit": <code>}                             end the main loop
//
// Every outcome is written as one JSON line to the record file (KESTRILO_HEADLESS_RECORD) or,
// without one, to standard output prefixed "headless: ".
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>

#include "kestrilo/formats/json_text.hpp"
#include "kestrilo/shell/headless.hpp"

namespace kestrilo::shell {
namespace {

class Recorder {
 public:
  explicit Recorder(const std::string& path) {
    if (!path.empty()) file_.open(path, std::ios::app);
  }
  void write(const Json& line) {
    std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace);
    if (file_.is_open()) {
      file_ << text << '\n';
      file_.flush();
    } else {
      std::printf("headless: %s\n", text.c_str());
      std::fflush(stdout);
    }
  }

 private:
  std::ofstream file_;
};

void run_step(HeadlessBackend& page, const Json& step, Recorder& out, std::size_t& seen_events) {
  const std::string window = step.value("window", "main");
  if (step.contains("listen")) {
    page.listen(window, step["listen"].get<std::string>());
    out.write({{"listening", step["listen"]}});
  } else if (step.contains("invoke")) {
    auto reply =
        page.call(window, step["invoke"].get<std::string>(), step.value("args", Json::object()),
                  step.value("origin", std::string(kLocalOrigin)));
    out.write({{"reply", step["invoke"]}, {"ok", reply.ok}, {"value", reply.value}});
  } else if (step.contains("wait_event")) {
    const std::string name = step["wait_event"].get<std::string>();
    const auto timeout = std::chrono::milliseconds(step.value("timeout_ms", 30000));
    auto next = [&]() -> const HeadlessBackend::Event* {
      const auto& events = page.events();
      for (std::size_t i = seen_events; i < events.size(); ++i) {
        if (events[i].event == name) return &events[i];
      }
      return nullptr;
    };
    if (page.pump_until([&] { return next() != nullptr; }, timeout)) {
      const auto* event = next();
      seen_events = static_cast<std::size_t>(event - page.events().data()) + 1;
      out.write({{"event", name}, {"payload", event->payload}});
    } else {
      out.write({{"timeout", name}});
    }
  } else if (step.contains("events")) {
    Json payloads = Json::array();
    for (const auto& event : page.events_named(step["events"].get<std::string>())) {
      payloads.push_back(event.payload);
    }
    out.write({{"events", step["events"]}, {"payloads", payloads}});
  } else if (step.contains("wait_file")) {
    const std::filesystem::path path = step["wait_file"].get<std::string>();
    const auto timeout = std::chrono::milliseconds(step.value("timeout_ms", 30000));
    const auto until = std::chrono::steady_clock::now() + timeout;
    // The loop keeps serving while the script waits, in short slices.
    while (!std::filesystem::exists(path) && std::chrono::steady_clock::now() < until) {
      page.pump_until([] { return false; }, std::chrono::milliseconds(20));
    }
    if (std::filesystem::exists(path)) {
      out.write({{"waited", step["wait_file"]}});
    } else {
      out.write({{"timeout", step["wait_file"]}});
    }
  } else if (step.contains("fetch")) {
    auto response = page.fetch(step["fetch"].get<std::string>());
    out.write({{"fetch", step["fetch"]},
               {"status", response.status},
               {"mime", response.mime_type},
               {"size", response.body.size()}});
  } else if (step.contains("ready_file")) {
    std::ofstream(step["ready_file"].get<std::string>()).put('\n');
  } else if (step.contains("quit")) {
    page.quit(step["quit"].get<int>());
  }
}

}  // namespace

std::function<void(HeadlessBackend&)> headless_script_from_file(std::string script_path,
                                                                std::string record_path) {
  return [script_path, record_path](HeadlessBackend& page) {
    Recorder out(record_path);
    std::ifstream in(script_path);
    if (!in) {
      out.write({{"error", "cannot read the script " + script_path}});
      page.quit(1);
      return;
    }
    std::size_t seen_events = 0;
    std::string line;
    while (std::getline(in, line)) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      const std::optional<Json> step = formats::read_json_text(line);
      if (!step || !step->is_object()) {
        out.write({{"error", "not a JSON object: " + line}});
        continue;
      }
      try {
        run_step(page, *step, out, seen_events);
      } catch (const std::exception& e) {
        out.write({{"error", e.what()}});
      }
    }
  };
}

}  // namespace kestrilo::shell
