// php.ini overrides of hosting accounts. An account may override a fixed set of directives;
// they live in its PHP-FPM pool files as a marked block at the end of the account's pool
// section, which is also where they are read back from. Writing goes through the PHP-FPM
// manager, under its one lock for pool changes: a changed file is tested with the version's
// php-fpm, put back when the test fails, and only then is the version reloaded.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/groups/group.h"
#include "agent/groups/web/phpfpm/phpfpm.h"
#include "agent/server/rpc/rpc.h"
#include "pkg/base/context.h"
#include "pkg/base/log.h"
#include "pkg/base/result.h"
#include "pkg/rpc/messages_phpini.h"

namespace vestrion::agent::phpini {

// Entry is one override.
struct Entry {
  std::string Name;
  std::string Value;
  friend bool operator==(const Entry&, const Entry&) = default;
};

// FilterSafe keeps the entries whose trimmed name is an allowed directive and whose trimmed
// value stays on one line, trimmed and in order; it counts the others.
std::pair<std::vector<Entry>, int64_t> FilterSafe(const std::vector<Entry>& entries);
// RenderBlock gives the block for entries sorted by name, stamped with applied_at.
std::string RenderBlock(const std::vector<Entry>& sorted, std::string_view applied_at);
// SpliceBlock replaces any block in content by block, at the end of the section [pool].
std::string SpliceBlock(std::string_view content, std::string_view block, std::string_view pool);
// RemoveBlock gives content without its block.
std::string RemoveBlock(std::string_view content);
// ParseBlock reads the entries of content's block, in its order.
std::vector<Entry> ParseBlock(std::string_view content);
bool IsSectionHeader(std::string_view line);

struct ApplyResult {
  int64_t Count = 0;
  int64_t Skipped = 0;
  std::string Path;  // the first pool file written, or "(inline in pool.d)"
  std::vector<std::string> Reloaded;
};

class Manager {
 public:
  // now gives the block's time stamp; empty: the local time in RFC 3339 to the second.
  explicit Manager(phpfpm::Manager& fpm, std::function<std::string()> now = {});

  base::Result<ApplyResult> Apply(const base::Context& ctx, uint32_t uid, const std::vector<Entry>& entries);
  base::Result<std::vector<Entry>> Read(uint32_t uid) const;
  // RemoveAll takes the block out of every pool file of the account.
  base::Result<void> RemoveAll(const base::Context& ctx, uint32_t uid);

 private:
  phpfpm::Manager& fpm_;
  std::function<std::string()> now_;
};

// Handlers serve the PHPIni group's methods; an account's deletion takes its blocks out.
class Handlers final : public HandlerGroup, public AccountData {
 public:
  using Group = rpc::group::PHPIni;

  Handlers(base::Logger logger, phpfpm::Manager& fpm, std::function<std::string()> now = {})
      : logger_(std::move(logger)), mgr_(fpm, std::move(now)) {}

  void Register(Dispatcher& dispatcher) override;
  base::Result<void> RemoveAccountData(const base::Context& ctx, uint32_t uid) override;

  base::Result<rpc::SetPHPIniOverridesResp> SetPHPIniOverrides(const base::Context& ctx,
                                                               const rpc::SetPHPIniOverridesReq& req);
  base::Result<rpc::GetPHPIniOverridesResp> GetPHPIniOverrides(const base::Context& ctx,
                                                               const rpc::GetPHPIniOverridesReq& req);

 private:
  base::Logger logger_;
  Manager mgr_;
};

// NewGroup builds the group over the web group's PHP-FPM manager, the one writer of pools.
std::unique_ptr<Handlers> NewGroup(const NodeDeps& deps, phpfpm::Manager& fpm);

}  // namespace vestrion::agent::phpini
