// Argon2id password hashes in libsodium's self-describing string form.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrilo::accounts {

struct PasswordCost {
  unsigned long long opslimit;        // passes over memory
  std::size_t memlimit;               // bytes
  static PasswordCost interactive();  // 2 passes, 64 MiB: libsodium's interactive profile
  static PasswordCost minimum();      // 1 pass, 8 KiB: for tests only
};

class PasswordHasher {
 public:
  explicit PasswordHasher(PasswordCost cost);

  std::string hash(std::string_view password) const;
  bool verify(std::string_view stored_hash, std::string_view password) const;
  // Whether a stored hash was made with other parameters than the current ones.
  bool needs_rehash(std::string_view stored_hash) const;
  // Spends the time of one verification, for requests that name no account.
  void verify_dummy(std::string_view password) const;

  const PasswordCost& cost() const { return cost_; }

 private:
  PasswordCost cost_;
  std::string dummy_hash_;
};

}  // namespace kestrilo::accounts
