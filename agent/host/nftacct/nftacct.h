// Per-account traffic counters: a named counter "uid-<uid>" in table "inet vestrion-acct"
// and one rule in its chain "out" that counts the packets of the uid's sockets into it.
// The table and the chain are host prerequisites; without nft every operation does nothing.
//
// The chain holds a rule per account, so listing it costs as much as there are accounts.
// Creating and deleting an account touch only its own counter and rule: the handle of each
// rule added here is kept, and the chain is listed only when what is kept turns out wrong
// (or, once per manager, when a rule made before it must go).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/base/runner.h"

namespace vestrion::agent::nftacct {

inline constexpr std::string_view kTable = "vestrion-acct";
inline constexpr std::string_view kChain = "out";
// ErrNoTable: the host has no table "inet vestrion-acct", so it does not count traffic.
inline const base::Error ErrNoTable = base::Sentinel("nftacct: table inet vestrion-acct is missing");

struct CounterValue {
  uint64_t Bytes = 0;
  bool Found = false;
};

// Counters maps a uid to the byte count of its counter "uid-<uid>".
using Counters = std::unordered_map<uint32_t, uint64_t>;
// RuleHandles maps a counter name to the handles of the rules that count into it.
using RuleHandles = std::unordered_map<std::string, std::vector<uint64_t>>;

class Manager {
 public:
  // runner runs nft with the agent's environment unchanged; present reports whether nft is
  // installed (empty: look it up on PATH).
  explicit Manager(base::Runner& runner, std::function<bool()> present = {})
      : runner_(runner), present_(std::move(present)) {}

  // AddCounter creates the counter and makes sure exactly one rule feeds it; ErrNoTable
  // when the host has no table to count in.
  base::Result<void> AddCounter(const base::Context& ctx, uint32_t uid);
  // RemoveCounter deletes every rule that feeds the counter, then the counter; a counter
  // or rule already gone is no failure.
  base::Result<void> RemoveCounter(const base::Context& ctx, uint32_t uid);
  base::Result<CounterValue> ReadCounter(const base::Context& ctx, uint32_t uid);
  // ReadCounters reads every counter of the table at once: empty without nft or the table.
  base::Result<Counters> ReadCounters(const base::Context& ctx);

 private:
  bool Present() const;
  base::Result<base::CommandResult> Nft(const base::Context& ctx, std::vector<std::string> args,
                                        std::optional<std::string> stdin_data = std::nullopt);
  // ListRules lists the chain and keeps what it shows as the known rules.
  base::Result<RuleHandles> ListRules(const base::Context& ctx);
  base::Result<void> KeepOneRule(const base::Context& ctx, uint32_t uid);
  base::Result<void> AddRule(const base::Context& ctx, uint32_t uid);
  base::Result<void> DeleteRule(const base::Context& ctx, uint64_t handle);
  // KnownRules gives the handles kept for the counter, after one listing when none was made
  // or kept yet.
  base::Result<std::vector<uint64_t>> KnownRules(const base::Context& ctx, const std::string& counter);
  base::Result<void> RemoveKnown(const base::Context& ctx, const std::string& counter,
                                 const std::vector<uint64_t>& handles);
  base::Result<void> RemoveListed(const base::Context& ctx, const std::string& counter);
  void Keep(const std::string& counter, std::vector<uint64_t> handles);

  base::Runner& runner_;
  std::function<bool()> present_;

  std::mutex mu_;
  bool listed_ = false;  // rules_ holds a whole listing (plus what was changed since)
  RuleHandles rules_;
};

// CounterName is "uid-<uid>".
std::string CounterName(uint32_t uid);
// NftPresent reports whether an executable nft is on PATH.
bool NftPresent();
// ParseCounterBytes reads the byte count of the first counter object of `nft -j list counter`.
base::Result<CounterValue> ParseCounterBytes(std::string_view json);
// ParseRuleHandles lists, in order, the handles of the rules of a `nft -a -j list chain`
// listing that count into counter.
base::Result<std::vector<uint64_t>> ParseRuleHandles(std::string_view json, std::string_view counter);
// ParseRules gives the handles of every rule of such a listing by the counter it feeds.
base::Result<RuleHandles> ParseRules(std::string_view json);
// ParseCounters reads the counters "uid-<uid>" of a `nft -j list counters table` listing;
// counters of other names are left out.
base::Result<Counters> ParseCounters(std::string_view json);
// ParseEchoHandle gives the handle nft prints for a rule added with --echo --handle
// ("... # handle 42"), nullopt when there is none.
std::optional<uint64_t> ParseEchoHandle(std::string_view out);

}  // namespace vestrion::agent::nftacct
