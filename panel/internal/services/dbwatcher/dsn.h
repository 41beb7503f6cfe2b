// The MariaDB connection string of the watcher, in the MySQL client's usual form:
//
//   user:password@unix(/run/mysqld/mysqld.sock)/
//   user:password@tcp(127.0.0.1:3306)/dbname
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/result.h"

namespace vestrion::dbwatcher {

struct DSN {
  std::string User;
  std::string Password;
  std::string Socket;  // set for "unix"
  std::string Host;    // set for "tcp"
  uint16_t Port = 0;   // set for "tcp"
  std::string DBName;  // empty: no database chosen

  friend bool operator==(const DSN&, const DSN&) = default;
};

// ParseDSN reads "[user[:password]@][net[(addr)]]/[dbname]". The password runs to the last
// "@" before the address, so it may hold ":" and "@". net is "unix" or "tcp" (the default,
// at 127.0.0.1:3306); a tcp address without a port takes 3306. Parameters ("?...") are
// refused rather than ignored, since the watcher could not honour them.
base::Result<DSN> ParseDSN(std::string_view text);

}  // namespace vestrion::dbwatcher
