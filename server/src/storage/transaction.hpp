// A database transaction that rolls back unless it was committed.
#pragma once

#include "storage/database.hpp"

namespace kestrilo::storage {

class Transaction {
 public:
  // SQLite transactions take the write lock at once (BEGIN IMMEDIATE), so that two writers
  // queue behind the busy timeout instead of failing when a reader tries to upgrade.
  explicit Transaction(Connection& connection);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  void commit();

 private:
  soci::session& sql_;
  bool open_ = true;
};

}  // namespace kestrilo::storage
