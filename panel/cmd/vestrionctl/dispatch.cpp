#include <iostream>
#include <map>
#include <string_view>

#include "panel/cmd/vestrionctl/ctl.h"
#include "pkg/base/version.h"

namespace vestrion::vestrionctl {

const char* const kUsage = R"(vestrionctl <subcommand>

subcommands:
  admin <sub>            manage admin accounts (create)
  reconcile-accounts     fix on-disk drift for accounts created before Phase 6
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

// notYet stands for a command this build does not carry yet.
Command notYet(std::string word) {
  return [word = std::move(word)](const std::vector<std::string>& /*args*/, IO& io) {
    io.err << "vestrionctl: " << word << ": not available in this build yet\n";
    return 1;
  };
}

int versionCmd(const std::vector<std::string>& /*args*/, IO& io) {
  io.out << base::VersionText() << "\n";
  return 0;
}

const std::map<std::string, Command, std::less<>>& commands() {
  static const std::map<std::string, Command, std::less<>> table = {
      {"admin", adminCmd},
      {"components", notYet("components")},
      {"host", notYet("host")},
      {"reapply-vhosts", notYet("reapply-vhosts")},
      {"reconcile-accounts", notYet("reconcile-accounts")},
      {"version", versionCmd},
      {"--version", versionCmd},
  };
  return table;
}

}  // namespace

int Main(const std::vector<std::string>& args, IO& io) {
  if (args.empty()) {
    io.err << kUsage;
    return 2;
  }
  const auto it = commands().find(args.front());
  if (it == commands().end()) {
    io.err << kUsage;
    return 2;
  }
  return it->second(std::vector<std::string>(args.begin() + 1, args.end()), io);
}

}  // namespace vestrion::vestrionctl
