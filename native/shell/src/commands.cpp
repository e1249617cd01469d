/*
 * Runs command handlers and keeps them in tables by name. Command::run calls the handler on the
 * calling thread, or, for a command that asks for its own thread, moves the request into a
 * blocking task spawned through the request's AppHandle. CommandTable refuses duplicate names and
 * dispatches by name, reporting whether the name was found.
 */
#include "kestrilo/shell/commands.hpp"

#include <stdexcept>

namespace kestrilo::shell {

void Command::run(CommandRequest& request) const {
  if (!own_thread_) return invoke_(request);
  // The handle is copied because the request, including its own handle, is moved into the task.
  // The caller's request is left moved-from once this returns.
  AppHandle app = request.app;
  app.spawn_blocking(
      [invoke = invoke_, request = std::move(request)]() mutable { invoke(request); });
}

CommandTable& CommandTable::add(Command command) {
  std::string name = command.name();
  // A second command with the same name throws, and the first one stays in the table.
  if (!commands_.emplace(name, std::move(command)).second) {
    throw std::invalid_argument("command " + name + " declared twice");
  }
  return *this;
}

const Command* CommandTable::find(std::string_view name) const {
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

bool CommandTable::dispatch(std::string_view name, CommandRequest& request) const {
  const Command* command = find(name);
  // False for an unknown name lets the caller try another table or answer "not found".
  if (command == nullptr) return false;
  command->run(request);
  return true;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  out.reserve(commands_.size());
  for (const auto& [name, command] : commands_) out.push_back(name);
  return out;
}

}  // namespace kestrilo::shell
