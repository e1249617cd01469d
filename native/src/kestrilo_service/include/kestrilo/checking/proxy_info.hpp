#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrilo {

// An optional value kept on the heap, with value semantics and the std::optional interface
// that the records use. Keeps a ProxyInfo small while it has no result yet, which matters for
// lists of millions of entries.
template <typename T>
class HeapOptional {
 public:
  HeapOptional() = default;
  HeapOptional(std::nullopt_t) {}
  HeapOptional(T value) : value_(std::make_unique<T>(std::move(value))) {}
  HeapOptional(const HeapOptional& other)
      : value_(other.value_ ? std::make_unique<T>(*other.value_) : nullptr) {}
  HeapOptional(HeapOptional&&) noexcept = default;
  HeapOptional& operator=(const HeapOptional& other) {
    if (this != &other) value_ = other.value_ ? std::make_unique<T>(*other.value_) : nullptr;
    return *this;
  }
  HeapOptional& operator=(HeapOptional&&) noexcept = default;
  HeapOptional& operator=(std::nullopt_t) {
    value_.reset();
    return *this;
  }
  HeapOptional& operator=(T value) {
    value_ = std::make_unique<T>(std::move(value));
    return *this;
  }

  bool has_value() const { return value_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return value_.get(); }
  const T* operator->() const { return value_.get(); }
  T& value() {
    if (!value_) throw std::bad_optional_access();
    return *value_;
  }
  const T& value() const {
    if (!value_) throw std::bad_optional_access();
    return *value_;
  }
  void reset() { value_.reset(); }

  friend bool operator==(const HeapOptional& a, const HeapOptional& b) {
    return a.has_value() == b.has_value() && (!a.has_value() || *a == *b);
  }

 private:
  std::unique_ptr<T> value_;
};

// The outcome of one proxy's check. Member names are the wire names.
struct ProxyResult {
  std::string proxyUrl{};  // type "_" host ":" port
  bool ipLeakingError = false;
  std::optional<std::string> ip{};
  std::optional<double> score{};
  std::optional<std::string> quality{};
  std::optional<std::string> country{};
  std::optional<std::string> countryCode{};
  std::optional<std::string> city{};
  std::optional<std::string> timezone{};
  std::string sessionId{};
  bool error = false;

  friend bool operator==(const ProxyResult&, const ProxyResult&) = default;
};

// One proxy line as parsed, with its session id and, once checked, its result.
struct ProxyInfo {
  std::string uri{};   // the line exactly as received
  std::string type{};  // "http", the URL form's scheme as written, or "unknown"
  std::string host{};
  std::string port{};  // digits as text, never range-checked
  std::optional<std::string> username{};
  std::optional<std::string> password{};
  bool valid = false;
  std::optional<std::string> session_id{};
  HeapOptional<ProxyResult> res{};

  friend bool operator==(const ProxyInfo&, const ProxyInfo&) = default;
};

// JSON form: nlohmann::json objects keep their keys in ascending byte order; absent optionals
// are left out, present texts are written even when empty.
void to_json(nlohmann::json& out, const ProxyResult& result);
void to_json(nlohmann::json& out, const ProxyInfo& entry);
nlohmann::json proxy_list_to_json(const std::vector<ProxyInfo>& entries);

}  // namespace kestrilo
