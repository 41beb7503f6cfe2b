// The records that the routes of several groups answer with or refer to, and their names in
// the web UI. Each group's own records are in its folder's records.h.
#pragma once

#include <cstdint>

#include "panel/internal/store/records.h"
#include "pkg/base/json.h"
#include "pkg/tsgen/tsgen.h"
#include "pkg/types/types.h"

namespace vestrion::api {

// JobIDResponse answers a change that the job worker carries out: the job to follow.
struct JobIDResponse {
  int64_t JobID = 0;
  static constexpr auto JsonFields() {
    return base::json::Fields(base::json::Field("job_id", &JobIDResponse::JobID));
  }
};

// CommonUIRecords lists the shared records for the generator of the web UI's types.
inline void CommonUIRecords(tsgen::Module& m) {
  m.Union("Role", {types::kRoleAdmin, types::kRoleReseller, types::kRoleUser})
      .Union("AccountState", {types::kAccountStateProvisioning, types::kAccountStateActive,
                              types::kAccountStateFailed, types::kAccountStateDeleting})
      .Interface<types::Account>("Account")
      .Interface<types::Limits>("Limits")
      .Interface<JobIDResponse>("JobIdResponse")
      // Several groups answer store rows with a text that may be null.
      .Interface<store::NullString>("NullString");
}

}  // namespace vestrion::api
