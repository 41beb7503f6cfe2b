/*
 * Picks the command named by the first argument and returns its exit status: Main looks the word
 * up in a fixed table and passes the remaining arguments and the IO on to the handler. Output goes
 * to the streams in IO, which lets tests capture it. ParseOrExit gives handlers one common way to
 * end on a flag error or a help request.
 */
#include <sys/stat.h>

#include <iostream>
#include <map>
#include <string_view>

#include "panel/cmd/vestrionctl/ctl.h"
#include "pkg/base/flags.h"
#include "pkg/base/version.h"

namespace vestrion::vestrionctl {

const char* const kUsage = R"(vestrionctl <subcommand>

subcommands:
  admin <sub>            manage admin accounts (create)
  reconcile-accounts     fix on-disk drift of accounts created by older versions
                         (home dir, shell, group membership, traversal perm)
  reapply-vhosts         re-render every active domain's web config via the
                         agent so existing sites pick up vhost-level features
                         added in an upgrade (e.g. the ModSecurity WAF).
                         Run as the vestrion user. Idempotent.
  host <sub>             host-side filesystem prep for XFS+pquota
                         (doctor | prepare-home | tag-existing-projects)
  components <sub>       install standard server components via the agent
                         (install [--skip-* / --with-* / --only=...])
  version                print the build version
)";

namespace {

using Command = std::function<int(const std::vector<std::string>&, IO&)>;

int VersionCmd(const std::vector<std::string>& /*args*/, IO& io) {
  io.Out << base::VersionText() << "\n";
  return 0;
}

// Built on the first call. A new entry also needs its line in kUsage, which is not derived from
// this table; "--version" is an alias the usage leaves out.
const std::map<std::string, Command, std::less<>>& Commands() {
  static const std::map<std::string, Command, std::less<>> kTable = {
      {"admin", AdminCmd},
      {"components", ComponentsCmd},
      {"host", HostCmd},
      {"reapply-vhosts", ReapplyVhostsCmd},
      {"reconcile-accounts", ReconcileAccountsCmd},
      {"version", VersionCmd},
      {"--version", VersionCmd},
  };
  return kTable;
}

}  // namespace

// nullopt means the flags parsed and the caller goes on; otherwise the caller returns the number
// as its status, 0 for help and 2 for a bad flag.
std::optional<int> ParseOrExit(base::FlagSet& flags, const std::vector<std::string>& args, IO& io) {
  auto parsed = flags.Parse(args);
  if (parsed) return std::nullopt;
  if (parsed.error().Is(base::ErrHelp)) {
    io.Err << flags.Usage();
    return 0;
  }
  io.Err << parsed.error().Message() << "\n" << flags.Usage();
  return 2;
}

// stat follows symbolic links, so a link to a regular file counts. A failing stat reads as false,
// whatever the cause.
bool IsFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int Main(const std::vector<std::string>& args, IO& io) {
  if (args.empty()) {
    io.Err << kUsage;
    return 2;
  }
  const auto it = Commands().find(args.front());
  if (it == Commands().end()) {
    io.Err << kUsage;
    return 2;
  }
  // The handler does not see its own name: {"admin", "create"} reaches AdminCmd as {"create"}.
  return it->second(std::vector<std::string>(args.begin() + 1, args.end()), io);
}

}  // namespace vestrion::vestrionctl
