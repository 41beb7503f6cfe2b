#include <iostream>
#include <map>
#include <string_view>

#include "panel/cmd/vestrionctl/ctl.h"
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

// NotYet stands for a command this build does not carry yet.
Command NotYet(std::string word) {
  return [word = std::move(word)](const std::vector<std::string>& /*args*/, IO& io) {
    io.Err << "vestrionctl: " << word << ": not available in this build yet\n";
    return 1;
  };
}

int VersionCmd(const std::vector<std::string>& /*args*/, IO& io) {
  io.Out << base::VersionText() << "\n";
  return 0;
}

const std::map<std::string, Command, std::less<>>& Commands() {
  static const std::map<std::string, Command, std::less<>> kTable = {
      {"admin", AdminCmd},
      {"components", NotYet("components")},
      {"host", NotYet("host")},
      {"reapply-vhosts", NotYet("reapply-vhosts")},
      {"reconcile-accounts", NotYet("reconcile-accounts")},
      {"version", VersionCmd},
      {"--version", VersionCmd},
  };
  return kTable;
}

}  // namespace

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
  return it->second(std::vector<std::string>(args.begin() + 1, args.end()), io);
}

}  // namespace vestrion::vestrionctl
