// The application installer's kinds: WordPress installs, staging copies and their promotion.
// A final failure records its error on the install's row.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "panel/internal/jobs/kind.h"
#include "pkg/base/json.h"
#include "pkg/rpc/messages_fwd.h"

namespace vestrion::jobs {

inline constexpr std::string_view kKindWPInstall = "installer.wp_install";
inline constexpr std::string_view kKindWPStage = "installer.wp_stage";
inline constexpr std::string_view kKindWPPromote = "installer.wp_promote";

// InstallerJob is the payload: the install's row and the agent request.
template <typename Request>
struct InstallerJob {
  using Stored = InstallerJob<base::json::RawJson>;

  int64_t InstallID = 0;
  Request Req;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("install_id", &InstallerJob::InstallID),
                              Field("req", &InstallerJob::Req));
  }
};
using InstallerJobPayload = InstallerJob<base::json::RawJson>;

struct WPInstall {
  static constexpr std::string_view kName = kKindWPInstall;
  using Payload = InstallerJob<rpc::InstallWordPressReq>;
};

struct WPStage {
  static constexpr std::string_view kName = kKindWPStage;
  using Payload = InstallerJob<rpc::StageWordPressReq>;
};

// installer.wp_promote makes a staging copy the live site; the copy's install row and its
// database's row then leave the store.
struct WPPromote {
  static constexpr std::string_view kName = kKindWPPromote;
  using Payload = InstallerJob<rpc::PromoteWordPressReq>;
};

std::vector<Kind> InstallerKinds(const KindDeps& deps);

}  // namespace vestrion::jobs

#define VESTRION_JOBS_INSTALLER_PAYLOADS(X)                           \
  X(vestrion::jobs::InstallerJobPayload)                              \
  X(vestrion::jobs::InstallerJob<vestrion::rpc::InstallWordPressReq>) \
  X(vestrion::jobs::InstallerJob<vestrion::rpc::StageWordPressReq>)   \
  X(vestrion::jobs::InstallerJob<vestrion::rpc::PromoteWordPressReq>)
VESTRION_JOBS_INSTALLER_PAYLOADS(VESTRION_JSON_EXTERN)
