// Request and response records of the Accounts handler group, the agent methods for the hosting accounts'
// users, limits, quotas, cages and homes. Each method X has XReq (the envelope's "params") and XResp (its
// "result").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/base/json.h"
#include "pkg/types/types.h"

namespace vestrion::rpc {

// CreateAccount: provisions a hosting account on the host.
struct CreateAccountReq {
  std::string Username;
  uint32_t UID = 0;
  types::Limits Limits;
  std::string Shell;

  friend bool operator==(const CreateAccountReq&, const CreateAccountReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("username", &CreateAccountReq::Username),
                              Field("uid", &CreateAccountReq::UID),
                              Field("limits", &CreateAccountReq::Limits),
                              Field("shell", &CreateAccountReq::Shell, base::json::kOmitEmpty));
  }
};

struct CreateAccountResp {
  uint32_t UID = 0;
  std::string HomeDir;
  std::string SliceUnit;
  std::string CagedUnit;

  friend bool operator==(const CreateAccountResp&, const CreateAccountResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("uid", &CreateAccountResp::UID),
                              Field("home_dir", &CreateAccountResp::HomeDir),
                              Field("slice_unit", &CreateAccountResp::SliceUnit),
                              Field("caged_unit", &CreateAccountResp::CagedUnit));
  }
};

// DeleteAccount: removes what CreateAccount set up. Username names the account's user: only a
// user of that name holding the uid is removed; a uid held under another name is left alone
// with everything named after it. Without it, only a user the panel made for the uid goes.
struct DeleteAccountReq {
  uint32_t UID = 0;
  bool Purge = false;
  std::string Username;

  friend bool operator==(const DeleteAccountReq&, const DeleteAccountReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("uid", &DeleteAccountReq::UID), Field("purge", &DeleteAccountReq::Purge),
                              Field("username", &DeleteAccountReq::Username, base::json::kOmitEmpty));
  }
};

struct DeleteAccountResp {
  friend bool operator==(const DeleteAccountResp&, const DeleteAccountResp&) = default;
  static constexpr auto JsonFields() { return base::json::Fields(); }
};

// SetLimits: re-applies an account's limits to its slice and its quota.
struct SetLimitsReq {
  uint32_t UID = 0;
  types::Limits Limits;

  friend bool operator==(const SetLimitsReq&, const SetLimitsReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("uid", &SetLimitsReq::UID), Field("limits", &SetLimitsReq::Limits));
  }
};

struct SetLimitsResp {
  friend bool operator==(const SetLimitsResp&, const SetLimitsResp&) = default;
  static constexpr auto JsonFields() { return base::json::Fields(); }
};

// QuotaStatus: reads the account's project quota usage and hard limits.
struct QuotaStatusReq {
  uint32_t UID = 0;

  friend bool operator==(const QuotaStatusReq&, const QuotaStatusReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("uid", &QuotaStatusReq::UID));
  }
};

struct QuotaStatusResp {
  int64_t BlocksUsed = 0;
  int64_t BlocksHard = 0;
  int64_t InodesUsed = 0;
  int64_t InodesHard = 0;

  friend bool operator==(const QuotaStatusResp&, const QuotaStatusResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("blocks_used", &QuotaStatusResp::BlocksUsed),
                              Field("blocks_hard", &QuotaStatusResp::BlocksHard),
                              Field("inodes_used", &QuotaStatusResp::InodesUsed),
                              Field("inodes_hard", &QuotaStatusResp::InodesHard));
  }
};

// HostQuotaInspect: inspects how "/home" is mounted and whether project quotas can be enforced on it.
struct HostQuotaInspectReq {
  friend bool operator==(const HostQuotaInspectReq&, const HostQuotaInspectReq&) = default;
  static constexpr auto JsonFields() { return base::json::Fields(); }
};

struct HostQuotaInspectResp {
  bool PQuotaActive = false;
  std::string FSType;
  std::string MountSource;
  bool IsSeparateMount = false;
  bool LoopBacked = false;
  std::vector<uint32_t> UntaggedUIDs;  // null when empty, as its readers expect
  std::string Hint;
  // The kernel settings that keep accounts apart and are not set so, a sentence each.
  std::vector<std::string> UnsafeSettings;

  friend bool operator==(const HostQuotaInspectResp&, const HostQuotaInspectResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(
        Field("pquota_active", &HostQuotaInspectResp::PQuotaActive),
        Field("fstype", &HostQuotaInspectResp::FSType),
        Field("mount_source", &HostQuotaInspectResp::MountSource),
        Field("is_separate_mount", &HostQuotaInspectResp::IsSeparateMount),
        Field("loop_backed", &HostQuotaInspectResp::LoopBacked),
        Field("untagged_uids", &HostQuotaInspectResp::UntaggedUIDs, base::json::kNullWhenEmpty),
        Field("hint", &HostQuotaInspectResp::Hint),
        Field("unsafe_settings", &HostQuotaInspectResp::UnsafeSettings, base::json::kOmitEmpty));
  }
};

// CageStatus: reports the health of an account's cage.
struct CageStatusReq {
  uint32_t UID = 0;

  friend bool operator==(const CageStatusReq&, const CageStatusReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("uid", &CageStatusReq::UID));
  }
};

struct CageStatusResp {
  bool SkeletonOK = false;
  bool PasswdOK = false;
  bool SliceActive = false;
  bool CagedActive = false;
  bool QuotaApplied = false;

  friend bool operator==(const CageStatusResp&, const CageStatusResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("skeleton_ok", &CageStatusResp::SkeletonOK),
                              Field("passwd_ok", &CageStatusResp::PasswdOK),
                              Field("slice_active", &CageStatusResp::SliceActive),
                              Field("caged_active", &CageStatusResp::CagedActive),
                              Field("quota_applied", &CageStatusResp::QuotaApplied));
  }
};

// WipeAccountHome: deletes every entry inside an account's home directory and keeps the directory itself
// (used before a restore replaces the home).
struct WipeAccountHomeReq {
  uint32_t UID = 0;

  friend bool operator==(const WipeAccountHomeReq&, const WipeAccountHomeReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("uid", &WipeAccountHomeReq::UID));
  }
};

struct WipeAccountHomeResp {
  std::string HomeDir;
  int64_t Removed = 0;

  friend bool operator==(const WipeAccountHomeResp&, const WipeAccountHomeResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("home_dir", &WipeAccountHomeResp::HomeDir),
                              Field("removed", &WipeAccountHomeResp::Removed));
  }
};

// EndAccountProcesses: ends every process that runs as the account (a suspension's last step).
struct EndAccountProcessesReq {
  uint32_t UID = 0;

  friend bool operator==(const EndAccountProcessesReq&, const EndAccountProcessesReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("uid", &EndAccountProcessesReq::UID));
  }
};

struct EndAccountProcessesResp {
  friend bool operator==(const EndAccountProcessesResp&, const EndAccountProcessesResp&) = default;
  static constexpr auto JsonFields() { return base::json::Fields(); }
};

}  // namespace vestrion::rpc

// Every record of this header, in order; their codecs are compiled once, in messages_accounts_json.cpp.
#define VESTRION_RPC_ACCOUNTS_RECORDS(X)   \
  X(vestrion::rpc::CreateAccountReq)       \
  X(vestrion::rpc::CreateAccountResp)      \
  X(vestrion::rpc::DeleteAccountReq)       \
  X(vestrion::rpc::DeleteAccountResp)      \
  X(vestrion::rpc::SetLimitsReq)           \
  X(vestrion::rpc::SetLimitsResp)          \
  X(vestrion::rpc::QuotaStatusReq)         \
  X(vestrion::rpc::QuotaStatusResp)        \
  X(vestrion::rpc::HostQuotaInspectReq)    \
  X(vestrion::rpc::HostQuotaInspectResp)   \
  X(vestrion::rpc::CageStatusReq)          \
  X(vestrion::rpc::CageStatusResp)         \
  X(vestrion::rpc::WipeAccountHomeReq)     \
  X(vestrion::rpc::WipeAccountHomeResp)    \
  X(vestrion::rpc::EndAccountProcessesReq) \
  X(vestrion::rpc::EndAccountProcessesResp)
VESTRION_RPC_ACCOUNTS_RECORDS(VESTRION_JSON_EXTERN)
