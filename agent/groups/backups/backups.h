// The backup handler group: account archives built on this node and restored onto it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/groups/backups/mariadbio.h"
#include "agent/groups/group.h"
#include "agent/server/rpc/rpc.h"
#include "pkg/archive/archive.h"
#include "pkg/base/context.h"
#include "pkg/base/log.h"
#include "pkg/base/result.h"
#include "pkg/rpc/messages_backups.h"

namespace vestrion::agent::backups {

struct Deps {
  std::optional<base::Logger> Logger;
  MariaDBClient MariaDB;
  std::string Homes = "/home";
  std::string ScratchRoot;  // empty: beside the target home, else the temporary directory
  // CapsFor gives the extraction caps of a restore into the account uid (its free quota);
  // unset: the default caps.
  std::function<archive::Limits(const base::Context&, uint32_t uid)> CapsFor;
  // The group that reads archives beside their account; unset: looked up as "vestrion".
  std::optional<gid_t> ArchiveGroup;
};

class Handlers final : public HandlerGroup {
 public:
  using Group = rpc::group::Backups;
  explicit Handlers(Deps deps) : deps_(std::move(deps)) {}

  void Register(Dispatcher& d) override;

  // BuildArchive writes an account's archive at out_path and gives it to the account.
  base::Result<rpc::BuildArchiveResp> BuildArchive(const base::Context& ctx, const rpc::BuildArchiveReq& req);
  // RestoreArchive restores an archive staged on this node; one restore per home at a time.
  base::Result<rpc::RestoreArchiveResp> RestoreArchive(const base::Context& ctx,
                                                       const rpc::RestoreArchiveReq& req);

 private:
  std::shared_ptr<std::mutex> HomeLock(const std::string& home);

  Deps deps_;
  std::mutex locks_mu_;  // guards home_locks_
  std::map<std::string, std::shared_ptr<std::mutex>> home_locks_;
};

std::unique_ptr<HandlerGroup> NewGroup(const NodeDeps& deps);

}  // namespace vestrion::agent::backups
