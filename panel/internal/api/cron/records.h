// The JSON bodies of the cron routes; their answers are the stored jobs as they come, the list's
// with what keeps a job from running as stored.
#pragma once

#include <optional>
#include <string>
#include <utility>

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

// ListedCron is a stored job as the list answers it: the job's fields, and in a sentence what
// keeps it from running as stored (a PHP version this host does not have); none when nothing
// does.
struct ListedCron {
  int64_t ID = 0;
  int64_t AccountID = 0;
  std::string Schedule;
  std::string Command;
  std::string Comment;
  std::string State;
  std::string PHPVersion;
  base::Time CreatedAt;
  base::Time UpdatedAt;
  std::string PHPNotice;

  static ListedCron Of(types::AccountCron job, std::string php_notice) {
    return ListedCron{.ID = job.ID,
                      .AccountID = job.AccountID,
                      .Schedule = std::move(job.Schedule),
                      .Command = std::move(job.Command),
                      .Comment = std::move(job.Comment),
                      .State = std::move(job.State),
                      .PHPVersion = std::move(job.PHPVersion),
                      .CreatedAt = job.CreatedAt,
                      .UpdatedAt = job.UpdatedAt,
                      .PHPNotice = std::move(php_notice)};
  }

  static constexpr auto JsonFields() {
    using base::json::Field;
    using base::json::kOmitEmpty;
    return base::json::Fields(
        Field("id", &ListedCron::ID), Field("account_id", &ListedCron::AccountID),
        Field("schedule", &ListedCron::Schedule), Field("command", &ListedCron::Command),
        Field("comment", &ListedCron::Comment, kOmitEmpty), Field("state", &ListedCron::State),
        Field("php_version", &ListedCron::PHPVersion, kOmitEmpty),
        Field("created_at", &ListedCron::CreatedAt), Field("updated_at", &ListedCron::UpdatedAt),
        Field("php_notice", &ListedCron::PHPNotice, kOmitEmpty));
  }
};

// UIRecords lists the records above that the web UI reads or sends, under its names for them.
inline void UIRecords(tsgen::Module& m) {
  m.Interface<types::AccountCron>("AccountCron")
      .Interface<ListedCron>("ListedCron")
      .Interface<CronWriteBody>("CronWriteBody")
      .Interface<CronUpdateBody>("CronUpdateBody");
}

}  // namespace vestrion::api::cron
