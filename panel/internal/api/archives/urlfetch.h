// Fetching an archive from a web server into the staging directory, guarded so that the
// panel cannot be made to fetch from itself or from the internal network: every address a
// name resolves to is vetted, and the connection goes to the very address that passed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "panel/internal/api/archives/staging.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/netguard/netguard.h"

namespace vestrion::api::archives {

inline constexpr std::string_view kFetchUserAgent = "Vestrion-Importer/1.0";

// The address rule and the seams are the shared guard's (pkg/netguard).
using netguard::IsUnsafeIP;
using Resolver = netguard::Resolver;
// Dialer turns the vetted address and port into the address actually dialled (tests only).
using Dialer = netguard::Redirect;

struct FetchOptions {
  std::string StagingDir = std::string(kDefaultStagingDir);
  int64_t Cap = kStageCap;
  int64_t Owner = 0;  // the account the file is staged for, held to Bounds
  StageBounds Bounds;
  Resolver Resolve;  // empty: the system's resolver
  Dialer Dial;       // empty: the vetted address itself
};

struct Fetched {
  StagedFile File;  // the staged archive, removed when dropped
  int64_t Bytes = 0;
};

// StageArchiveFromURL downloads url into the staging directory as
// "import-url-<owner>-<unix>-<name>", within the owner's staging bounds (ErrStagedFiles,
// ErrStagedBytes); cancelling ctx stops it. Basic credentials go only to the URL's host and its subdomains.
base::Result<Fetched> StageArchiveFromURL(const base::Context& ctx, std::string_view url,
                                          std::string_view basic_user, std::string_view basic_pass,
                                          const FetchOptions& opts = {});

// RedactedURL is url without the password of its user information.
std::string RedactedURL(std::string_view url);

}  // namespace vestrion::api::archives
