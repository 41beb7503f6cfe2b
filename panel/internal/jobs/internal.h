// Pieces of the worker that its own files and tests share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "panel/internal/jobs/jobs.h"
#include "pkg/base/context.h"
#include "pkg/base/log.h"
#include "pkg/base/result.h"

namespace vestrion::jobs {

// MakeWorkerID gives "<host>-<pid>-<index>-<6 random hex digits>", the host "panel" when empty.
std::string MakeWorkerID(std::string_view hostname, int64_t pid, int index);

// The kinds' effects on the store after the outcome is recorded. Store errors are ignored:
// a record that is gone is simply left alone.
void applySuccessEffects(const Stores& stores, const base::Context& ctx, const store::Job& job);
void applyFailureEffects(const Stores& stores, const base::Context& ctx, const store::Job& job,
                         std::string_view error_text, const base::Logger& logger);

}  // namespace vestrion::jobs
