// Records that several repositories of the store share.
#pragma once

#include <cstdint>
#include <string>

#include "pkg/base/json.h"

namespace vestrion::store {

// NullString is a nullable text column as the backup and recovery answers write it:
// {"String": text, "Valid": true}, or {"String": "", "Valid": false} for NULL.
struct NullString {
  std::string String;
  bool Valid = false;

  friend bool operator==(const NullString&, const NullString&) = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("String", &NullString::String), Field("Valid", &NullString::Valid));
  }
};

// NullInt64 is a nullable integer column: {"Int64": n, "Valid": true|false}.
struct NullInt64 {
  int64_t Int64 = 0;
  bool Valid = false;

  friend bool operator==(const NullInt64&, const NullInt64&) = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("Int64", &NullInt64::Int64), Field("Valid", &NullInt64::Valid));
  }
};

}  // namespace vestrion::store
