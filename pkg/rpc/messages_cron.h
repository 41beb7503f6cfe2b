// Request and response records of the Cron handler group, the agent methods for accounts' crontabs. Each
// method X has XReq (the envelope's "params") and XResp (its "result").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/base/json.h"

namespace vestrion::rpc {

// CronEntryWire: one crontab entry as the panel sends it.
struct CronEntryWire {
  int64_t ID = 0;
  std::string Schedule;
  std::string Command;
  std::string Comment;
  std::string PHPVersion;

  friend bool operator==(const CronEntryWire&, const CronEntryWire&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("id", &CronEntryWire::ID), Field("schedule", &CronEntryWire::Schedule),
                              Field("command", &CronEntryWire::Command),
                              Field("comment", &CronEntryWire::Comment, base::json::kOmitEmpty),
                              Field("php_version", &CronEntryWire::PHPVersion, base::json::kOmitEmpty));
  }
};

// CronApply: replaces the account's crontab by the given entries; an empty list removes the crontab file, and
// the file is rewritten only when its text changes.
struct CronApplyReq {
  uint32_t UID = 0;
  std::string Username;
  std::vector<CronEntryWire> Entries;

  friend bool operator==(const CronApplyReq&, const CronApplyReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("uid", &CronApplyReq::UID), Field("username", &CronApplyReq::Username),
                              Field("entries", &CronApplyReq::Entries));
  }
};

struct CronApplyResp {
  int64_t Bytes = 0;
  bool Changed = false;

  friend bool operator==(const CronApplyResp&, const CronApplyResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("bytes", &CronApplyResp::Bytes),
                              Field("changed", &CronApplyResp::Changed));
  }
};

// CronClear: removes the account's crontab.
struct CronClearReq {
  uint32_t UID = 0;
  std::string Username;

  friend bool operator==(const CronClearReq&, const CronClearReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("uid", &CronClearReq::UID), Field("username", &CronClearReq::Username));
  }
};

struct CronClearResp {
  friend bool operator==(const CronClearResp&, const CronClearResp&) = default;
  static constexpr auto JsonFields() { return base::json::Fields(); }
};

// CronRead: reads the account's crontab text.
struct CronReadReq {
  std::string Username;

  friend bool operator==(const CronReadReq&, const CronReadReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("username", &CronReadReq::Username));
  }
};

struct CronReadResp {
  std::string Body;

  friend bool operator==(const CronReadResp&, const CronReadResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("body", &CronReadResp::Body));
  }
};

}  // namespace vestrion::rpc

// Every record of this header, in order; their codecs are compiled once, in messages_cron_json.cpp.
#define VESTRION_RPC_CRON_RECORDS(X) \
  X(vestrion::rpc::CronEntryWire)    \
  X(vestrion::rpc::CronApplyReq)     \
  X(vestrion::rpc::CronApplyResp)    \
  X(vestrion::rpc::CronClearReq)     \
  X(vestrion::rpc::CronClearResp)    \
  X(vestrion::rpc::CronReadReq)      \
  X(vestrion::rpc::CronReadResp)
VESTRION_RPC_CRON_RECORDS(VESTRION_JSON_EXTERN)
