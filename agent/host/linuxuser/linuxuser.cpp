/*
 * Creates and removes the Linux user of a hosting account by running id, getent, useradd and
 * userdel, and reads their exit codes to tell an expected answer from a failure. EnsureUser first
 * asks CheckClaim whether the name and uid are already paired, free or held by someone else, and
 * calls AddUser only when they are free. Other processes may change the user database between
 * those steps, so AddUser also interprets useradd's own conflict codes. Repeating an EnsureUser or
 * a DeleteUser that has succeeded is not an error.
 */
#include "agent/host/linuxuser/linuxuser.h"

#include <vector>

#include "pkg/base/format.h"
#include "pkg/base/parseint.h"
#include "pkg/base/strings.h"

namespace vestrion::agent::linuxuser {
namespace {

// Exit codes of the tools that the manager tells apart.
constexpr int kIdNoSuchUser = 1;
constexpr int kGetentNoSuchKey = 2;
// useradd separates a taken uid from a taken name, and AddUser treats the two differently: the
// first is an error, the second may be a success.
constexpr int kUseraddUIDInUse = 4;
constexpr int kUseraddNameInUse = 9;
constexpr int kUserdelNoSuchUser = 6;

// Keeps empty fields, so positions stay fixed: a::b gives a, an empty field and b. The views point
// into line's text, which must outlive them.
std::vector<std::string_view> SplitFields(std::string_view line) {
  std::vector<std::string_view> out;
  while (true) {
    const auto at = line.find(':');
    out.push_back(line.substr(0, at));
    if (at == std::string_view::npos) return out;
    line.remove_prefix(at + 1);
  }
}

std::string_view FirstLine(std::string_view text) {
  // Without a newline find gives npos, and substr then takes the whole text.
  return text.substr(0, text.find('\n'));
}

}  // namespace

// The path depends on the uid and not on the name: 20001 gives /home/u20001.
std::string HomeFor(uint32_t uid) {
  return base::Format("/home/u%d", uid);
}

base::Result<PasswdEntry> ParsePasswdLine(std::string_view text) {
  const auto f = SplitFields(FirstLine(text));
  // A passwd line has seven fields: name, password, uid, gid, comment, home and shell. The
  // password field is not carried over.
  if (f.size() < 7) return base::Errorf("linuxuser: malformed passwd entry %q", text);
  const auto uid = base::ParseInt<uint32_t>(f[2]);
  const auto gid = base::ParseInt<uint32_t>(f[3]);
  if (!uid || !gid) return base::Errorf("linuxuser: malformed passwd entry %q", text);
  // The fields are copied into strings because f only views the caller's text.
  return PasswdEntry{.Name = std::string(f[0]),
                     .UID = *uid,
                     .GID = *gid,
                     .Gecos = std::string(f[4]),
                     .Home = std::string(f[5]),
                     .Shell = std::string(f[6])};
}

base::Result<uint32_t> Manager::LookupUID(const base::Context& ctx, const std::string& name) {
  auto run = runner_.Run(ctx, {.Argv = {"id", "-u", name}});
  if (!run) return base::Errorf("linuxuser: id %s: %w", name, run.error());
  // Checked before ExitErr, which would turn the missing user into a general failure; CheckClaim
  // and DeleteUser depend on telling the two apart.
  if (run->ExitCode == kIdNoSuchUser) return ErrUserNotFound;
  if (base::Error e = run->ExitErr()) return base::Errorf("linuxuser: id %s: %w", name, e);
  const std::string_view text = base::Trim(run->StdoutData);
  auto uid = base::ParseInt<uint32_t>(text);
  if (!uid) return base::Errorf("linuxuser: parse uid %q: %w", text, uid.error());
  return *uid;
}

// Has three outcomes: an error when getent could not run or failed, an empty optional when the key
// has no entry, and otherwise the first line, trimmed.
base::Result<std::optional<std::string>> Manager::Getent(const base::Context& ctx, std::string_view db,
                                                         const std::string& key) {
  auto run = runner_.Run(ctx, {.Argv = {"getent", std::string(db), key}});
  if (!run) return base::Errorf("linuxuser: getent %s %s: %w", db, key, run.error());
  if (run->ExitCode == kGetentNoSuchKey) return std::optional<std::string>();
  if (base::Error e = run->ExitErr()) {
    return base::Errorf("linuxuser: getent %s %s: %w (%s)", db, key, e, base::Trim(run->StderrData));
  }
  const std::string_view line = base::Trim(FirstLine(run->StdoutData));
  // Success with nothing printed is taken as no entry, so callers never get an empty line to
  // parse.
  if (line.empty()) return std::optional<std::string>();
  return std::optional<std::string>(line);
}

base::Result<std::optional<PasswdEntry>> Manager::UserOfUID(const base::Context& ctx, uint32_t uid) {
  auto line = Getent(ctx, "passwd", std::to_string(uid));
  if (!line) return line.error();
  if (!*line) return std::optional<PasswdEntry>();
  auto entry = ParsePasswdLine(**line);
  if (!entry) return entry.error();
  // The answer is held against the question: an entry for another uid would make CheckClaim blame
  // the wrong user.
  if (entry->UID != uid) {
    return base::Errorf("linuxuser: getent passwd %d answered the entry of uid %d", uid, entry->UID);
  }
  return std::optional<PasswdEntry>(std::move(*entry));
}

base::Result<std::optional<std::string>> Manager::GroupOfGID(const base::Context& ctx, uint32_t gid) {
  auto line = Getent(ctx, "group", std::to_string(gid));
  if (!line) return line.error();
  if (!*line) return std::optional<std::string>();
  const auto f = SplitFields(**line);
  // A group without members still has four fields: web:x:20001: ends in an empty one.
  if (f.size() < 4) return base::Errorf("linuxuser: malformed group entry %q", **line);
  const auto found = base::ParseInt<uint32_t>(f[2]);
  if (!found || *found != gid) return std::optional<std::string>();
  return std::optional<std::string>(f[0]);
}

// True means the name already has this uid, false that both are free to create; a conflict or a
// failed lookup is an error. It changes nothing itself.
base::Result<bool> Manager::CheckClaim(const base::Context& ctx, const std::string& name, uint32_t uid) {
  if (name.empty()) return base::New("linuxuser: username is required");
  auto found = LookupUID(ctx, name);
  if (found) {
    if (*found == uid) return true;
    return base::Errorf("%w: %s has uid %d, want %d", ErrUsernameConflict, name, *found, uid);
  }
  // Only "not found" leads on to the uid check. Any other failure leaves it unknown whether the
  // name exists, so it must not be read as free.
  if (!found.error().Is(ErrUserNotFound)) return found.error();
  auto holder = UserOfUID(ctx, uid);
  if (!holder) return holder.error();
  if (*holder) return base::Errorf("%w: uid %d belongs to user %s", ErrUIDTaken, uid, (*holder)->Name);
  // useradd gives the new user a group of its own name with the uid as gid; a group of
  // another name there would make the account share its gid.
  auto group = GroupOfGID(ctx, uid);
  if (!group) return group.error();
  if (*group && **group != name) {
    return base::Errorf("%w: gid %d belongs to group %s", ErrUIDTaken, uid, **group);
  }
  return false;
}

base::Result<void> Manager::AddUser(const base::Context& ctx, const std::string& name, uint32_t uid) {
  if (name.empty()) return base::New("linuxuser: username is required");
  const std::string uid_text = std::to_string(uid);
  // -M leaves the home directory uncreated, while -d still records its path in the user's entry.
  auto run = base::RunAccountTool(runner_, ctx,
                                  {.Argv = {"useradd", "-M", "-u", uid_text, "-d", HomeFor(uid), "-s",
                                            "/bin/bash", "-c", std::string(kComment), name}});
  // This exit code is handled before the general error below, because it can still end in success.
  if (run && run->ExitCode == kUseraddNameInUse) {
    // Another request created the name meanwhile; the same uid means it did our work.
    auto again = LookupUID(ctx, name);
    if (!again || *again != uid) return base::Errorf("%w: %s already exists", ErrUsernameConflict, name);
    return {};
  }
  // Covers both ways to fail: useradd did not run, or it ran and exited with an error. Only the
  // second has stderr to quote, hence the empty text otherwise.
  const base::Error err = run ? run->ExitErr() : run.error();
  if (!err) return {};
  const std::string_view out = run ? base::Trim(run->StderrData) : std::string_view();
  if (run && run->ExitCode == kUseraddUIDInUse) {
    // Taken between the check and useradd.
    return base::Errorf("%w: useradd %s: %w (%s)", ErrUIDTaken, name, err, out);
  }
  return base::Errorf("linuxuser: useradd %s: %w (%s)", name, err, out);
}

// The check and the creation are separate commands, not one atomic step; the gap between them is
// covered by AddUser's handling of exit codes 9 and 4.
base::Result<void> Manager::EnsureUser(const base::Context& ctx, const std::string& name, uint32_t uid) {
  auto ours = CheckClaim(ctx, name, uid);
  if (!ours) return ours.error();
  if (*ours) return {};
  return AddUser(ctx, name, uid);
}

base::Result<void> Manager::DeleteUser(const base::Context& ctx, const std::string& name) {
  if (name.empty()) return base::New("linuxuser: username is required");
  auto found = LookupUID(ctx, name);
  if (!found) {
    // A user that is already gone is the wanted result, so deleting twice succeeds.
    if (found.error().Is(ErrUserNotFound)) return {};
    return found.error();
  }
  // -f removes the user even while it is still logged in.
  auto run = base::RunAccountTool(runner_, ctx, {.Argv = {"userdel", "-f", name}});
  // The user vanished between the lookup and userdel, which counts as success just like not
  // finding it above.
  if (run && run->ExitCode == kUserdelNoSuchUser) return {};
  const base::Error err = run ? run->ExitErr() : run.error();
  if (err) {
    return base::Errorf("linuxuser: userdel %s: %w (%s)", name, err,
                        run ? base::Trim(run->StderrData) : std::string_view());
  }
  return {};
}

}  // namespace vestrion::agent::linuxuser
