#include "storage/transaction.hpp"

#include <soci/soci.h>

namespace kestrilo::storage {

Transaction::Transaction(Connection& connection) : sql_(connection.sql()) {
  sql_ << (connection.backend() == Backend::sqlite ? "BEGIN IMMEDIATE" : "BEGIN");
}

Transaction::~Transaction() {
  if (!open_) return;
  try {
    sql_ << "ROLLBACK";
  } catch (const soci::soci_error&) {
    // The connection is gone; the server has discarded the transaction with it.
  }
}

void Transaction::commit() {
  sql_ << "COMMIT";
  open_ = false;
}

}  // namespace kestrilo::storage
