// What the file manager's routes share (files.cpp, transfers.cpp): the account they act on,
// the check of every client path, and the answers to the agent's failures. The panel
// touches no file itself; every route is a call of the agent's file methods, which run as
// the account's own user beneath its home.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "panel/internal/api/files/routes.h"
#include "panel/internal/http/handler/handler.h"
#include "pkg/base/result.h"
#include "pkg/types/types.h"

namespace vestrion::api::files {

// The largest file content one call carries: an editor write, an upload chunk, a download read.
inline constexpr int64_t kFileTransferUnit = int64_t{2} << 20;

// FilesAccount reads the account of the route's {id}: 404 "account not found" for an account
// that is neither the caller's own nor reached by an administrator (a reseller opens its
// customer's files while acting as it) and for a missing one, 409 "no_hosting" for a panel login without
// files, 409 "account_not_active" before provisioning finished, 403 "account_suspended" unless
// the operator is an administrator.
base::Result<types::Account> FilesAccount(const FileRoutes& d, const httpserver::Request& r);

// CleanFilePath cleans a path lexically, slash-separated: repeated slashes collapse, "."
// elements drop, ".." removes the element before it (and is dropped right after a root); the
// empty result is ".".
std::string CleanFilePath(std::string_view path);

// ValidatePath makes a client path relative to the home: one leading "/" goes, the rest is
// cleaned. 400 "bad_path" for a NUL ("path contains NUL") and for a path that leaves the
// home ("path escapes home"); 403 "quarantine" for the malware quarantine and what lies in
// it. The home itself is ".".
base::Result<std::string> ValidatePath(std::string_view path);

// FSError answers a failed agent call: by the agent's text (missing 404, existing 409,
// quota 507, refused 403, escaping 400, too large 413), 502 "agent_unreachable" when the agent
// could not be reached at all, and 500 for what is left. Faults of the client's request that
// the agent reports (too many uploads 429, a bad archive or archive entry 400, an archive past
// the limits 413, a name too long, a directory where a file was meant or the reverse, a
// directory not empty) answer with a sentence followed by the agent's text.
base::Error FSError(const base::Error& err);

// FileTarget names an account's path as an audit target: "account:<id>:<path>".
std::string FileTarget(int64_t account_id, std::string_view path);

}  // namespace vestrion::api::files
