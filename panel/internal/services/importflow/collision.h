// What an import does when the account's user name is taken already: the run's collision
// policy decides between skipping the account, importing it under a free name, failing it, or
// replacing the account that holds the name.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/result.h"
#include "pkg/types/types.h"

namespace vestrion::store {
class AccountRepo;
class HierarchyRepo;
}  // namespace vestrion::store

namespace vestrion::importflow {

// The outcomes of ResolveCollision.
inline constexpr std::string_view kOutcomeProceed = "proceed";
inline constexpr std::string_view kOutcomeSkipped = "skipped";
inline constexpr std::string_view kOutcomeFailed = "failed";
inline constexpr std::string_view kOutcomeOverwrote = "overwrote";

// Snapshotter archives the colliding account (its id) before it is replaced and answers the
// archive's path.
using Snapshotter = std::function<base::Result<std::string>(const base::Context&, int64_t account_id)>;

// AccountDeleter deletes an account the way the accounts API does: its sites, mail and user
// on the host, then its row. It answers once the row is gone, or with what stopped it. A job
// of the worker passes jobs::DeleteAccountNow (kinds_accounts.h) bound to its KindDeps.
using AccountDeleter = std::function<base::Result<void>(const base::Context&, const types::Account&)>;

// CollisionOwner is the account an import runs for: an overwrite replaces only the accounts
// it may manage.
struct CollisionOwner {
  int64_t ID = 0;
  types::Role Role;
};

// CollisionDeps is what ResolveCollision reads and calls. Snapshot and Delete are needed by
// "overwrite" only; without either, an overwrite fails and nothing is touched.
struct CollisionDeps {
  store::AccountRepo* Accounts = nullptr;     // required
  store::HierarchyRepo* Hierarchy = nullptr;  // a reseller's reach; without it a reseller replaces nothing
  Snapshotter Snapshot;
  AccountDeleter Delete;
};

// Collision is the decision: the user name to import under, the outcome, the snapshot taken
// before an overwrite, and an error. An error with an empty Outcome means no decision was
// reached; "failed" comes with the error that made it.
struct Collision {
  std::string Username;
  std::string Outcome;
  std::string SnapshotPath;
  base::Error Err;
};

// ResolveCollision settles an import under username by policy ("skip", "rename", "overwrite",
// "fail"; compared exactly, the empty policy is "skip"). A free name is "proceed" whatever the
// policy. "overwrite" replaces only an account of role "user" that owner manages (an
// administrator manages every one; a reseller those below it); any other account is treated
// as under "fail". It snapshots the account, then deletes it through deps.Delete, host side
// included; every failure before the delete leaves the account untouched.
Collision ResolveCollision(const base::Context& ctx, const CollisionDeps& deps, std::string_view username,
                           std::string_view policy, const CollisionOwner& owner);

// FindFreeRename answers the first free name of stem followed by 2, 3, ... 51; a candidate
// that is no valid user name ends the search.
base::Result<std::string> FindFreeRename(const base::Context& ctx, store::AccountRepo& accounts,
                                         std::string_view stem);

}  // namespace vestrion::importflow
