// Linux users of hosting accounts: created with useradd (home /home/u<uid>, not made by
// useradd; shell /bin/bash; comment "vestrion-managed"), looked up with id and getent,
// removed with userdel. Both directions are repeatable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/base/runner.h"

namespace vestrion::agent::linuxuser {

// kComment is the comment field of every hosting user; it marks the users that the
// account methods may remove.
inline constexpr std::string_view kComment = "vestrion-managed";

inline const base::Error ErrUserNotFound = base::Sentinel("linuxuser: user not found");
inline const base::Error ErrUsernameConflict =
    base::Sentinel("linuxuser: username exists with conflicting uid");
// ErrUIDTaken: another user, or a group of another name, holds the uid (as uid or gid).
inline const base::Error ErrUIDTaken = base::Sentinel("linuxuser: uid held by another user");

// HomeFor is the home every hosting user gets in its passwd entry.
std::string HomeFor(uint32_t uid);

// PasswdEntry is one line of the user database.
struct PasswdEntry {
  std::string Name;
  uint32_t UID = 0;
  uint32_t GID = 0;
  std::string Gecos;
  std::string Home;
  std::string Shell;
};

// ParsePasswdLine reads the first line of getent's output; an error when it has not seven
// fields or its ids are no numbers.
base::Result<PasswdEntry> ParsePasswdLine(std::string_view text);

class Manager {
 public:
  // runner runs the shadow tools (with LC_ALL=C in production).
  explicit Manager(base::Runner& runner) : runner_(runner) {}

  base::Result<uint32_t> LookupUID(const base::Context& ctx, const std::string& name);
  // UserOfUID answers the passwd entry holding uid, or nullopt when no user holds it.
  base::Result<std::optional<PasswdEntry>> UserOfUID(const base::Context& ctx, uint32_t uid);
  // GroupOfGID answers the name of the group holding gid, or nullopt when none does.
  base::Result<std::optional<std::string>> GroupOfGID(const base::Context& ctx, uint32_t gid);

  // CheckClaim tells whether name and uid are the account's to take: true when a user of
  // that name already holds the uid (an earlier run made it), false when both are free.
  // ErrUsernameConflict when the name is held with another uid; ErrUIDTaken when another
  // user holds the uid or a group of another name holds it as gid. Nothing is changed.
  base::Result<bool> CheckClaim(const base::Context& ctx, const std::string& name, uint32_t uid);
  // AddUser runs useradd for a free name and uid; a user of that name made meanwhile with
  // the same uid counts as made.
  base::Result<void> AddUser(const base::Context& ctx, const std::string& name, uint32_t uid);
  // EnsureUser creates the user unless one of that name already has this uid (CheckClaim,
  // then AddUser).
  base::Result<void> EnsureUser(const base::Context& ctx, const std::string& name, uint32_t uid);
  // DeleteUser removes the user (its files stay); a user already gone counts as deleted.
  base::Result<void> DeleteUser(const base::Context& ctx, const std::string& name);

 private:
  // Getent answers the entry of key in database db, or nullopt when there is none.
  base::Result<std::optional<std::string>> Getent(const base::Context& ctx, std::string_view db,
                                                  const std::string& key);

  base::Runner& runner_;
};

}  // namespace vestrion::agent::linuxuser
