// The collision policy of an import.
#include "panel/internal/services/importflow/collision.h"

#include <utility>

#include "panel/internal/store/accounts.h"
#include "panel/internal/store/errors.h"
#include "panel/internal/store/hierarchy.h"
#include "pkg/base/format.h"
#include "pkg/types/validate.h"

namespace vestrion::importflow {
namespace {

// The search begins at 2, so 50 attempts cover the suffixes 2 to 51.
constexpr int kRenameAttempts = 50;

// Leaves the name and the outcome empty, so a failed lookup cannot pass for a verdict on the
// account.
Collision Undecided(base::Error err) {
  return Collision{.Err = std::move(err)};
}

// Copies the views into strings, so the result does not depend on how long the caller's text
// lives.
Collision Decided(std::string_view username, std::string_view outcome, base::Error err = {}) {
  return Collision{.Username = std::string(username), .Outcome = std::string(outcome), .Err = std::move(err)};
}

// MayReplace: only a hosting account the run's owner manages may be replaced; an overwrite
// must not reach another reseller's customers, a reseller or an administrator.
base::Result<bool> MayReplace(const base::Context& ctx, const CollisionDeps& deps,
                              const CollisionOwner& owner, const types::Account& existing) {
  // Comes before the administrator's shortcut, so that not even an administrator can replace a
  // reseller or another administrator.
  if (existing.Role != types::kRoleUser) return false;
  if (owner.Role == types::kRoleAdmin) return true;
  if (owner.Role != types::kRoleReseller || deps.Hierarchy == nullptr || owner.ID == existing.ID)
    return false;
  return deps.Hierarchy->IsDescendant(ctx, owner.ID, existing.ID);
}

Collision Overwrite(const base::Context& ctx, const CollisionDeps& deps, std::string_view username,
                    const CollisionOwner& owner, const types::Account& existing) {
  auto may = MayReplace(ctx, deps, owner, existing);
  // A hierarchy lookup that fails is no refusal: it ends without a decision.
  if (!may) return Undecided(base::Errorf("lookup %s: %w", username, may.error()));
  if (!*may) {
    return Decided(
        username, kOutcomeFailed,
        base::Errorf("username %q already exists; overwrite refused: not an account this import may "
                     "replace",
                     username));
  }
  // Both callbacks are checked before either is called, so no snapshot is taken for an account
  // that could not be deleted afterwards.
  if (!deps.Snapshot || !deps.Delete) {
    return Decided(username, kOutcomeFailed,
                   base::Errorf("overwrite policy refused: no snapshotter configured (would have destroyed "
                                "without backup)"));
  }
  auto snapshot = deps.Snapshot(ctx, existing.ID);
  if (!snapshot) {
    return Decided(username, kOutcomeFailed,
                   base::Errorf("pre-overwrite snapshot of %s: %w", username, snapshot.error()));
  }
  // Filled in before the delete, so a failure from here on still tells the caller where the
  // snapshot lies.
  Collision out = Decided(username, kOutcomeOverwrote);
  out.SnapshotPath = *snapshot;
  if (auto deleted = deps.Delete(ctx, existing); !deleted) {
    out.Outcome = kOutcomeFailed;
    out.Err = base::Errorf("delete colliding account %s: %w", username, deleted.error());
    return out;
  }
  // The new account takes the name next: the old row must be gone, whatever the deleter said.
  auto left = deps.Accounts->GetAccountByUsername(ctx, username);
  // Only ErrNotFound proves that the name is free. A row that is found and a lookup that breaks
  // both turn the outcome into "failed".
  if (left || !left.error().Is(store::ErrNotFound)) {
    out.Outcome = kOutcomeFailed;
    out.Err = left ? base::Errorf("delete colliding account %s: the account is still there", username)
                   : base::Errorf("delete colliding account %s: %w", username, left.error());
  }
  return out;
}

}  // namespace

// This only looks names up and reserves nothing, so the answer holds as long as nobody else takes
// the name before the import creates it.
base::Result<std::string> FindFreeRename(const base::Context& ctx, store::AccountRepo& accounts,
                                         std::string_view stem) {
  for (int n = 2; n < 2 + kRenameAttempts; ++n) {
    const std::string candidate = base::Format("%s%d", stem, n);
    // A higher number never makes the name shorter, so the search stops instead of trying on. A
    // stem of 15 characters gives 16 with "9" but 17 with "10", which is refused.
    if (base::Error bad = types::ValidateUsername(candidate)) {
      return base::Errorf("rename: candidate %q invalid: %w", candidate, bad);
    }
    auto taken = accounts.GetAccountByUsername(ctx, candidate);
    if (!taken) {
      // Any other lookup error ends the search, since the name might be taken.
      if (taken.error().Is(store::ErrNotFound)) return candidate;
      return base::Errorf("rename: lookup %s: %w", candidate, taken.error());
    }
  }
  return base::Errorf("rename: no free name after %d attempts starting at %s", kRenameAttempts, stem);
}

Collision ResolveCollision(const base::Context& ctx, const CollisionDeps& deps, std::string_view username,
                           std::string_view policy, const CollisionOwner& owner) {
  if (deps.Accounts == nullptr) return Undecided(base::Errorf("collisions: nil store"));
  auto existing = deps.Accounts->GetAccountByUsername(ctx, username);
  if (!existing) {
    // Settled before the policy is read, so even an unknown policy passes when the name is free.
    if (existing.error().Is(store::ErrNotFound)) return Decided(username, kOutcomeProceed);
    return Undecided(base::Errorf("lookup %s: %w", username, existing.error()));
  }
  if (policy.empty() || policy == "skip") return Decided(username, kOutcomeSkipped);
  if (policy == "fail") {
    return Decided(username, kOutcomeFailed,
                   base::Errorf("username %q already exists; collision policy=fail", username));
  }
  if (policy == "rename") {
    auto free = FindFreeRename(ctx, *deps.Accounts, username);
    if (!free) return Undecided(free.error());
    // The outcome is "proceed" as for a free name, so the caller must import under the returned
    // name and not the one it asked for: "alice" may come back as "alice2".
    return Decided(*free, kOutcomeProceed);
  }
  if (policy == "overwrite") return Overwrite(ctx, deps, username, owner, *existing);
  return Undecided(base::Errorf("unknown collision policy %q", policy));
}

}  // namespace vestrion::importflow
