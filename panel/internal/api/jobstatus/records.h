// The answer of the job routes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/json.h"
#include "pkg/base/timeutil.h"
#include "pkg/tsgen/tsgen.h"

namespace vestrion::api::jobstatus {

// JobView is a job as shown: no payload, worker, lane or scheduling details.
struct JobView {
  int64_t ID = 0;
  std::string Kind;
  std::string State;
  int64_t Attempts = 0;
  base::Time CreatedAt;
  base::Time UpdatedAt;
  std::optional<int64_t> AccountID;
  std::string Result;
  base::Time LeaseUntil;  // the zero time for a job never leased
  std::string ErrorCode;  // a failed job's code, which the pages put in words

  static constexpr auto JsonFields() {
    using base::json::Field;
    using base::json::kOmitEmpty;
    return base::json::Fields(
        Field("id", &JobView::ID), Field("kind", &JobView::Kind), Field("state", &JobView::State),
        Field("attempts", &JobView::Attempts), Field("created_at", &JobView::CreatedAt),
        Field("updated_at", &JobView::UpdatedAt), Field("account_id", &JobView::AccountID, kOmitEmpty),
        Field("result", &JobView::Result, kOmitEmpty), Field("lease_until", &JobView::LeaseUntil),
        Field("error_code", &JobView::ErrorCode, kOmitEmpty));
  }
};

// UIRecords lists the records above that the web UI reads or sends, under its names for them.
inline void UIRecords(tsgen::Module& m) {
  m.Interface<JobView>("Job");
}

}  // namespace vestrion::api::jobstatus
