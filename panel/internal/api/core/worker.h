// Nudging the job worker after queueing host work.
#pragma once

#include "panel/internal/jobs/jobs.h"

namespace vestrion::api {

// WakeWorker tells a route group's job worker that jobs wait, when the group has one; a
// worker without the nudge finds them at its next poll.
template <typename Routes>
void WakeWorker(const Routes& d) {
  if (d.Worker != nullptr) d.Worker->Wake();
}

}  // namespace vestrion::api
