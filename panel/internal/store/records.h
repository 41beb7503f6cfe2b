// Records that several repositories of the store share: the nullable columns of the
// backup and recovery answers, the account input that the hierarchy's pooled creation takes
// too, and the audit entry that the settings write and the hierarchy queries read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "pkg/base/json.h"
#include "pkg/types/types.h"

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

// NewAccount is the input of CreateAccount.
struct NewAccount {
  std::string Username;
  types::Role Role;
  int64_t PackageID = 0;
  std::string Email;
  std::string PasswordHash;
  std::optional<int64_t> ParentID;  // absent for a top-level account
};

// CreatedAccount is what CreateAccount allocated.
struct CreatedAccount {
  int64_t ID = 0;
  uint32_t UID = 0;
};

// AuditEntry is one row of the audit trail.
struct AuditEntry {
  int64_t ID = 0;
  std::string TS;  // time text as stored
  std::optional<int64_t> ActorAccountID;
  std::string ActorIP;
  std::string Action;  // dotted, "account.create"
  std::string Target;  // "account:7"
  std::string Result;  // "ok", "error" or "partial" (the record changed, the host did not follow)
  std::string Detail;

  friend bool operator==(const AuditEntry&, const AuditEntry&) = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("ID", &AuditEntry::ID), Field("TS", &AuditEntry::TS),
                              Field("ActorAccountID", &AuditEntry::ActorAccountID),
                              Field("ActorIP", &AuditEntry::ActorIP), Field("Action", &AuditEntry::Action),
                              Field("Target", &AuditEntry::Target), Field("Result", &AuditEntry::Result),
                              Field("Detail", &AuditEntry::Detail));
  }
};

}  // namespace vestrion::store
