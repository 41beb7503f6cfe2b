// Linux users of hosting accounts: created with useradd (home /home/u<uid>, not made by
// useradd; shell /bin/bash; comment "vestrion-managed"), looked up with id, removed with
// userdel. Both directions are repeatable.
#pragma once

#include <cstdint>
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

class Manager {
 public:
  // runner runs the shadow tools (with LC_ALL=C in production).
  explicit Manager(base::Runner& runner) : runner_(runner) {}

  base::Result<uint32_t> LookupUID(const base::Context& ctx, const std::string& name);
  // EnsureUser creates the user unless one of that name already has this uid.
  base::Result<void> EnsureUser(const base::Context& ctx, const std::string& name, uint32_t uid);
  // DeleteUser removes the user (its files stay); a user already gone counts as deleted.
  base::Result<void> DeleteUser(const base::Context& ctx, const std::string& name);

 private:
  base::Runner& runner_;
};

}  // namespace vestrion::agent::linuxuser
