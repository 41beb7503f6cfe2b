// Pieces of the worker that its own files and tests share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vestrion::jobs {

// MakeWorkerID gives "<host>-<pid>-<index>-<6 random hex digits>", the host "panel" when empty.
std::string MakeWorkerID(std::string_view hostname, int64_t pid, int index);

}  // namespace vestrion::jobs
