// `components install`: the standard server software of a node, installed by the agent one
// component after another, one result line each.
#include <unistd.h>

#include <array>
#include <chrono>
#include <climits>
#include <functional>
#include <iostream>
#include <map>

#include "panel/cmd/vestrionctl/ctl.h"
#include "pkg/base/flags.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "pkg/rpc/client.h"
#include "pkg/rpc/messages.h"

namespace vestrion::vestrionctl {

const char* const kComponentsUsage = R"(vestrionctl components <sub>

subcommands:
  install [flags]   install the standard server components via the agent
                    (MariaDB, phpMyAdmin, SSH jail, PowerDNS, mail stack,
                     OpenDKIM, Rspamd, postfwd, Roundcube webmail; MongoDB is
                     opt-in via --with-mongodb)
)";

namespace {

// One limit for the whole run, on top of the ten minutes allowed to each call by
// kAgentCallTimeout. Three calls that each take their full ten minutes use it up.
constexpr auto kRunDeadline = std::chrono::minutes(30);

// What the run passes to every component; each takes the fields it needs and ignores the rest.
struct InstallInput {
  std::string Hostname;
  std::string PanelDB;
};

// Install calls one component's agent method and answers its `already` value.
using Install = std::function<base::Result<bool>(rpc::Client&, const base::Context&, const InstallInput&)>;

// One row of the install table. The views point at string literals, so they stay valid for the
// whole process and can serve as map keys in Selection.
struct Component {
  std::string_view Name;
  std::string_view SkipFlag;  // empty: off unless --with-mongodb
  std::string_view SkipHelp;
  Install Run;
};

// Fits any response with an AlreadyInstalled field; a failed call passes its error on unchanged.
template <typename Resp>
base::Result<bool> AlreadyOf(base::Result<Resp> resp) {
  if (!resp) return resp.error();
  return resp->AlreadyInstalled;
}

// The components in the order they are installed, whatever the order of --only.
const std::array<Component, 10>& Components() {
  // Built once, on the first call. The size 10 is written in the return type as well, and too few
  // rows would still compile, leaving a nameless component whose empty Run throws when called. A
  // new row also belongs in the --only help text.
  static const std::array<Component, 10> kTable = {{
      {"mariadb", "skip-mariadb", "do not install MariaDB",
       [](rpc::Client& c, const base::Context& ctx, const InstallInput&) {
         return AlreadyOf(c.InstallMariaDB(ctx, {}));
       }},
      {"phpmyadmin", "skip-phpmyadmin", "do not install phpMyAdmin",
       [](rpc::Client& c, const base::Context& ctx, const InstallInput& in) {
         return AlreadyOf(c.InstallPhpMyAdmin(ctx, {.ServerHostname = in.Hostname}));
       }},
      {"ssh-jail", "skip-ssh-jail", "do not install the SSH jail",
       [](rpc::Client& c, const base::Context& ctx, const InstallInput&) {
         return AlreadyOf(c.InstallSSHJail(ctx, {}));
       }},
      {"dns", "skip-dns", "do not install PowerDNS",
       [](rpc::Client& c, const base::Context& ctx, const InstallInput&) {
         return AlreadyOf(c.InstallPowerDNS(ctx, {}));
       }},
      {"mail", "skip-mail", "do not install the mail stack (postfix/dovecot)",
       [](rpc::Client& c, const base::Context& ctx, const InstallInput& in) {
         return AlreadyOf(c.InstallMailStack(ctx, {.Hostname = in.Hostname, .PanelDBPath = in.PanelDB}));
       }},
      {"opendkim", "skip-opendkim", "do not install OpenDKIM",
       [](rpc::Client& c, const base::Context& ctx, const InstallInput&) -> base::Result<bool> {
         // The response is not consulted for an earlier install, so a successful run prints
         // already=false each time. Rspamd and postfwd below do the same.
         if (auto r = c.InstallOpenDKIM(ctx, {}); !r) return r.error();
         return false;
       }},
      {"rspamd", "skip-rspamd", "do not install Rspamd",
       [](rpc::Client& c, const base::Context& ctx, const InstallInput&) -> base::Result<bool> {
         if (auto r = c.InstallRspamd(ctx, {}); !r) return r.error();
         return false;
       }},
      {"postfwd", "skip-postfwd", "do not install postfwd (outbound mail rate limiting)",
       [](rpc::Client& c, const base::Context& ctx, const InstallInput&) -> base::Result<bool> {
         // Limits below 1 leave the agent's defaults in force.
         if (auto r = c.InstallPostfwd(ctx, {.MsgsPerHour = 0, .MsgsPerDay = 0, .RcptsPerHour = 0}); !r)
           return r.error();
         return false;
       }},
      {"mongodb", "", "",
       [](rpc::Client& c, const base::Context& ctx, const InstallInput&) {
         return AlreadyOf(c.InstallMongoDB(ctx, {}));
       }},
      {"roundcube", "skip-roundcube", "do not install Roundcube webmail",
       [](rpc::Client& c, const base::Context& ctx, const InstallInput& in) -> base::Result<bool> {
         auto r = c.InstallRoundcube(ctx, {.ServerHostname = in.Hostname});
         if (!r) return r.error();
         // Roundcube reports the opposite sense: Installed is true when this call did the work, so
         // it is negated. Installed=true becomes already=false.
         return !r->Installed;
       }},
  }};
  return kTable;
}

std::string KernelHostname() {
  std::array<char, HOST_NAME_MAX + 1> buf{};
  // Passing one byte less than the buffer keeps the last byte zero, so the text is terminated even
  // if the name was cut. On failure the host name is empty.
  if (::gethostname(buf.data(), buf.size() - 1) != 0) return "";
  return buf.data();
}

std::string ErrorText(const base::Error& err) {
  // An error from the agent is shown with its code, as in "handler_error: postfix: apt failed";
  // any other error has just its message.
  if (const auto* e = err.As<rpc::Error>()) return e->Text();
  return err.Message();
}

struct InstallFlags {
  std::string Socket;
  std::string Hostname;
  std::string PanelDB;
  std::string Only;
  bool WithMongoDB = false;
  // Accepted on the command line but not read by Selection; roundcube is on unless
  // --skip-roundcube or --only turns it off.
  bool WithRoundcube = false;
  std::map<std::string, bool, std::less<>> Skip;  // by flag name
};

// Selection works out which components run; an exit status when --only names an unknown one.
std::optional<int> Selection(const InstallFlags& f, IO& io, std::map<std::string_view, bool>& on) {
  // First the state without --only: a component with a skip flag is on unless skipped, and the one
  // without, mongodb, is on only with --with-mongodb. The map gets a key for every component,
  // which the lookups below and on.at in InstallCmd depend on.
  for (const Component& c : Components())
    on[c.Name] = c.SkipFlag.empty() ? f.WithMongoDB : !f.Skip.at(std::string(c.SkipFlag));
  if (f.Only.empty()) return std::nullopt;
  // A given --only starts again from nothing, which is how it overrides the other flags:
  // "--skip-mariadb --only mariadb" installs mariadb.
  for (auto& [name, selected] : on) selected = false;
  std::string_view rest = f.Only;
  while (true) {
    const size_t comma = rest.find(',');
    // With no comma left, comma is npos and substr takes the remainder. For "mail,,dns," the items
    // are "mail", "", "dns" and "", and the empty ones are passed over. A value of just ","
    // selects nothing, so every component is skipped and the status is 0.
    const std::string_view item = base::Trim(rest.substr(0, comma));
    if (!item.empty()) {
      // The match is exact, so "Mail" is unknown although "mail" is a component.
      const auto it = on.find(item);
      if (it == on.end()) {
        io.Err << base::Format("unknown component %q in --only", item) << "\n";
        return 2;
      }
      it->second = true;
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return std::nullopt;
}

int InstallCmd(const std::vector<std::string>& args, IO& io) {
  InstallFlags f;
  base::FlagSet flags("components install");
  flags.String(&f.Socket, "socket", "/run/vestrion/agent.sock", "agent unix socket");
  flags.String(&f.Hostname, "hostname", "",
               "FQDN used for the mail stack + roundcube (default: system FQDN)");
  flags.String(&f.PanelDB, "panel-db", "/var/lib/vestrion/panel.db",
               "panel sqlite path postfix/dovecot read");
  // Selection reads Skip with at(), which throws on a missing key, so every skip flag needs an
  // entry.
  for (const Component& c : Components()) {
    if (!c.SkipFlag.empty()) f.Skip[std::string(c.SkipFlag)] = false;
  }
  // The flag set writes through these addresses during Parse. They stay valid because std::map
  // does not move its values when others are added; a container that does would break this.
  for (const Component& c : Components()) {
    if (!c.SkipFlag.empty())
      flags.Bool(&f.Skip[std::string(c.SkipFlag)], std::string(c.SkipFlag), false, std::string(c.SkipHelp));
  }
  flags.Bool(&f.WithMongoDB, "with-mongodb", false, "also install MongoDB");
  flags.Bool(&f.WithRoundcube, "with-roundcube", false, "(deprecated: Roundcube installs by default) no-op");
  flags.String(&f.Only, "only", "",
               "comma-separated subset to install "
               "(mariadb,phpmyadmin,ssh-jail,dns,mail,opendkim,rspamd,postfwd,mongodb,roundcube); overrides "
               "skip/with flags");
  if (auto parsed = flags.Parse(args); !parsed) {
    if (parsed.error().Is(base::ErrHelp)) {
      io.Err << flags.Usage();
      return 0;
    }
    io.Err << parsed.error().Message() << "\n" << flags.Usage();
    return 2;
  }
  const InstallInput input{.Hostname = f.Hostname.empty() ? KernelHostname() : f.Hostname,
                           .PanelDB = f.PanelDB};
  std::map<std::string_view, bool> on;
  // Done before dialing, so a misspelt name ends the command with nothing installed.
  if (auto status = Selection(f, io, on)) return *status;

  // An empty socket path is refused here, but a socket that does not exist is noticed only when a
  // component makes its call, and is then reported for each one.
  auto client = rpc::Client::Dial(f.Socket, {rpc::WithCallTimeout(kAgentCallTimeout)});
  if (!client) {
    io.Err << "dial agent: " << client.error().Message() << "\n";
    return 1;
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context(), kRunDeadline);
  int failed = 0;
  for (const Component& c : Components()) {
    if (!on.at(c.Name)) {
      io.Out << "component=" << c.Name << " skipped\n";
      continue;
    }
    auto already = c.Run(**client, ctx, input);
    if (!already) {
      io.Err << "component=" << c.Name << " FAILED: " << ErrorText(already.error()) << "\n";
      // A failure is counted and the loop goes on, so one broken component does not keep the later
      // ones from being tried. Running the command again repeats every selected component,
      // including those that succeeded.
      ++failed;
      continue;
    }
    // installed=true is printed for every success; whether the component was there before shows
    // only in already.
    io.Out << "component=" << c.Name << " installed=true already=" << (*already ? "true" : "false") << "\n";
  }
  cancel();
  (void)(*client)->Close();
  return failed > 0 ? 1 : 0;
}

}  // namespace

int ComponentsCmd(const std::vector<std::string>& args, IO& io) {
  if (args.empty()) {
    io.Err << kComponentsUsage;
    return 2;
  }
  if (args.front() == "install")
    return InstallCmd(std::vector<std::string>(args.begin() + 1, args.end()), io);
  io.Err << base::Format("unknown components subcommand %q", args.front()) << "\n";
  return 2;
}

}  // namespace vestrion::vestrionctl
