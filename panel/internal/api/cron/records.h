// The JSON bodies of the cron routes; their answers are the stored jobs as they come.
#pragma once

#include <optional>
#include <string>

#include "pkg/base/json.h"
#include "pkg/tsgen/tsgen.h"
#include "pkg/types/types.h"

namespace vestrion::api::cron {

// CronWriteBody creates a job. An absent or null php_version asks for the account's default
// version; an empty one for none.
struct CronWriteBody {
  std::string Schedule;
  std::string Command;
  std::string Comment;
  std::string State;
  std::optional<std::string> PHPVersion;

  static constexpr auto JsonFields() {
    using base::json::Field;
    using base::json::kOmitEmpty;
    return base::json::Fields(Field("schedule", &CronWriteBody::Schedule),
                              Field("command", &CronWriteBody::Command),
                              Field("comment", &CronWriteBody::Comment, kOmitEmpty),
                              Field("state", &CronWriteBody::State, kOmitEmpty),
                              Field("php_version", &CronWriteBody::PHPVersion, kOmitEmpty));
  }
};

// CronUpdateBody changes the members given; the route reads it member by member, so this record
// only names them for the web UI.
struct CronUpdateBody {
  std::optional<std::string> Schedule;
  std::optional<std::string> Command;
  std::optional<std::string> Comment;
  std::optional<std::string> State;
  std::optional<std::string> PHPVersion;

  static constexpr auto JsonFields() {
    using base::json::Field;
    using base::json::kOmitEmpty;
    return base::json::Fields(Field("schedule", &CronUpdateBody::Schedule, kOmitEmpty),
                              Field("command", &CronUpdateBody::Command, kOmitEmpty),
                              Field("comment", &CronUpdateBody::Comment, kOmitEmpty),
                              Field("state", &CronUpdateBody::State, kOmitEmpty),
                              Field("php_version", &CronUpdateBody::PHPVersion, kOmitEmpty));
  }
};

// UIRecords lists the records above that the web UI reads or sends, under its names for them.
inline void UIRecords(tsgen::Module& m) {
  m.Interface<types::AccountCron>("AccountCron")
      .Interface<CronWriteBody>("CronWriteBody")
      .Interface<CronUpdateBody>("CronUpdateBody");
}

}  // namespace vestrion::api::cron
