// Numbered schema migrations, compiled in from the files of migrations/ (NNNN_name.sql).
#pragma once

#include <span>
#include <string_view>

#include "storage/database.hpp"

namespace kestrilo::storage {

struct Migration {
  int version;
  std::string_view name;
  std::string_view sql;  // statements, each ending with ";" at the end of a line
};

std::span<const Migration> bundled_migrations();

// Applies every migration newer than the database's schema in one transaction, under a lock
// that other service processes starting at the same time wait for. Answers how many ran.
int apply_migrations(Connection& connection, std::span<const Migration> migrations);

}  // namespace kestrilo::storage
