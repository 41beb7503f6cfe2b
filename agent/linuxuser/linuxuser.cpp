/*
 * Drives id, useradd and userdel through the runner and turns their exit codes into results, so
 * that creating or deleting the same user twice still succeeds. EnsureUser and DeleteUser ask
 * LookupUID first, and ErrUserNotFound is the one lookup error they take as a normal answer.
 * Manager remembers no users; the system is asked on each call.
 */
#include "agent/linuxuser/linuxuser.h"

#include "pkg/base/format.h"
#include "pkg/base/parseint.h"
#include "pkg/base/strings.h"

namespace vestrion::agent::linuxuser {
namespace {

// Exit codes of the shadow tools that the manager tells apart.
constexpr int kIdNoSuchUser = 1;
constexpr int kUseraddNameInUse = 9;
constexpr int kUserdelNoSuchUser = 6;

}  // namespace

base::Result<uint32_t> Manager::LookupUID(const base::Context& ctx, const std::string& name) {
  auto run = runner_.Run(ctx, {.Argv = {"id", "-u", name}});
  if (!run) return base::Errorf("linuxuser: id %s: %w", name, run.error());
  if (run->ExitCode == kIdNoSuchUser) return ErrUserNotFound;
  if (base::Error e = run->ExitErr()) return base::Errorf("linuxuser: id %s: %w", name, e);
  // id ends its output with a newline, so "1005\n" has to be trimmed before it is parsed.
  const std::string_view text = base::Trim(run->StdoutData);
  auto uid = base::ParseInt<uint32_t>(text);
  if (!uid) return base::Errorf("linuxuser: parse uid %q: %w", text, uid.error());
  return *uid;
}

base::Result<void> Manager::EnsureUser(const base::Context& ctx, const std::string& name, uint32_t uid) {
  if (name.empty()) return base::New("linuxuser: username is required");
  auto found = LookupUID(ctx, name);
  if (found) {
    if (*found == uid) return {};
    return base::Errorf("%w: %s has uid %d, want %d", ErrUsernameConflict, name, *found, uid);
  }
  // An id that could not run or gave nonsense says nothing about the user, so it must not lead to
  // useradd.
  if (!found.error().Is(ErrUserNotFound)) return found.error();

  // The home follows the uid, not the name: uid 1005 gets /home/u1005.
  const std::string uid_text = std::to_string(uid);
  auto run = runner_.Run(ctx, {.Argv = {"useradd", "-M", "-u", uid_text, "-d", "/home/u" + uid_text, "-s",
                                        "/bin/bash", "-c", std::string(kComment), name}});
  if (run && run->ExitCode == kUseraddNameInUse) {
    // Another request created the name meanwhile; the same uid means it did our work.
    auto again = LookupUID(ctx, name);
    if (!again || *again != uid) return base::Errorf("%w: %s already exists", ErrUsernameConflict, name);
    return {};
  }
  // Without a run there is no exit status and no stderr, so the message then carries the runner's
  // error and empty brackets.
  const base::Error err = run ? run->ExitErr() : run.error();
  if (err) {
    return base::Errorf("linuxuser: useradd %s: %w (%s)", name, err,
                        run ? base::Trim(run->StderrData) : std::string_view());
  }
  return {};
}

base::Result<void> Manager::DeleteUser(const base::Context& ctx, const std::string& name) {
  if (name.empty()) return base::New("linuxuser: username is required");
  auto found = LookupUID(ctx, name);
  if (!found) {
    if (found.error().Is(ErrUserNotFound)) return {};
    return found.error();
  }
  auto run = runner_.Run(ctx, {.Argv = {"userdel", "-f", name}});
  // The user may vanish between the lookup and userdel; that is the wanted state, so it counts as
  // success.
  if (run && run->ExitCode == kUserdelNoSuchUser) return {};
  const base::Error err = run ? run->ExitErr() : run.error();
  if (err) {
    return base::Errorf("linuxuser: userdel %s: %w (%s)", name, err,
                        run ? base::Trim(run->StderrData) : std::string_view());
  }
  return {};
}

}  // namespace vestrion::agent::linuxuser
