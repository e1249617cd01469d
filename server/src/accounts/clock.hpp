// The time the account code runs on. Tests of the running service replace it with a clock
// that reads the current time from a file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

namespace kestrilo::accounts {

class Clock {
 public:
  virtual ~Clock() = default;
  // Unix time in whole seconds.
  virtual std::int64_t now() const = 0;
};

class SystemClock final : public Clock {
 public:
  std::int64_t now() const override;
};

// Reads Unix seconds from a text file at every call; falls back to the system time while the
// file is missing or unreadable.
class FileClock final : public Clock {
 public:
  explicit FileClock(std::filesystem::path file) : file_(std::move(file)) {}
  std::int64_t now() const override;

 private:
  std::filesystem::path file_;
};

}  // namespace kestrilo::accounts
