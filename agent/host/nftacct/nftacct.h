// Per-account traffic counters: a named counter "uid-<uid>" in table "inet vestrion-acct"
// and one rule in its chain "out" that counts the packets of the uid's sockets into it.
// The table and the chain are host prerequisites; without nft every operation does nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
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

class Manager {
 public:
  // runner runs nft with the agent's environment unchanged; present reports whether nft is
  // installed (empty: look it up on PATH).
  explicit Manager(base::Runner& runner, std::function<bool()> present = {})
      : runner_(runner), present_(std::move(present)) {}

  // AddCounter creates the counter and makes sure exactly one rule feeds it; ErrNoTable
  // when the host has no table to count in.
  base::Result<void> AddCounter(const base::Context& ctx, uint32_t uid);
  // RemoveCounter deletes every rule that feeds the counter, then the counter.
  base::Result<void> RemoveCounter(const base::Context& ctx, uint32_t uid);
  base::Result<CounterValue> ReadCounter(const base::Context& ctx, uint32_t uid);

 private:
  bool Present() const;
  base::Result<base::CommandResult> Nft(const base::Context& ctx, std::vector<std::string> args);
  base::Result<std::vector<uint64_t>> RuleHandlesForCounter(const base::Context& ctx,
                                                            const std::string& counter);
  base::Result<void> DeleteRule(const base::Context& ctx, uint64_t handle);

  base::Runner& runner_;
  std::function<bool()> present_;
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

}  // namespace vestrion::agent::nftacct
