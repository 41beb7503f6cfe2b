// vestrion-agent: the root agent that carries out the panel's requests on the host.
#include <sys/resource.h>

#include <csignal>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include "agent/groups/malware/scanner/scanner.h"
#include "agent/host/hostprep/settings.h"
#include "agent/host/ownwrites/ownwrites.h"
#include "agent/host/systemd/systemd.h"
#include "agent/mailapi/server.h"
#include "agent/main/config.h"
#include "agent/main/groups.h"
#include "agent/main/signals.h"
#include "agent/server/authd/authd.h"
#include "agent/server/authd/health.h"
#include "agent/server/rpc/rpc.h"
#include "agent/server/stream/stream.h"
#include "pkg/base/flags.h"
#include "pkg/base/log.h"
#include "pkg/base/runner.h"
#include "pkg/base/version.h"

namespace vestrion::agent {
namespace {

// RaiseDescriptorLimit lifts the soft limit on open descriptors to the hard one, since every
// terminal session holds a connection and a pseudo-terminal; it answers the limit in force.
rlim_t RaiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < lim.rlim_max) {
    const rlimit raised{.rlim_cur = lim.rlim_max, .rlim_max = lim.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return lim.rlim_cur;
}

mailapi::Config MailAPIConfig(const Flags& flags) {
  std::vector<std::string> hosts = {"localhost", "127.0.0.1"};
  for (size_t start = 0; start <= flags.MailAPIHostname.size();) {
    const size_t comma = std::min(flags.MailAPIHostname.find(',', start), flags.MailAPIHostname.size());
    if (comma > start) hosts.push_back(flags.MailAPIHostname.substr(start, comma - start));
    start = comma + 1;
  }
  return mailapi::Config{.Listen = flags.MailAPIListen,
                         .CertPath = flags.MailAPICert,
                         .KeyPath = flags.MailAPIKey,
                         .Hostnames = std::move(hosts),
                         .StatePath = flags.MailAPIState,
                         .PanelDBPath = flags.MailAPIDB,
                         .SigningKeyPath = flags.MailAPISigningKey,
                         .SigningPubPath = flags.MailAPISigningPub,
                         .ConsolePassword = flags.MailConsolePassword};
}

int Run(const Flags& flags) {
  const base::Logger log;
  const rlim_t max_descriptors = RaiseDescriptorLimit();
  auto role = LoadNodeConfig(flags.NodeConfig);
  if (!role) {
    log.Error("load node config", {{"err", role.error()}});
    return 2;
  }
  auto panel = LookupPanelUser(flags.PanelUser);
  if (!panel) {
    log.Error("lookup panel user", {{"user", flags.PanelUser}, {"err", panel.error()}});
    return 2;
  }

  auto [stop, cancel] = base::WithCancel(base::Context::Background());
  const StopOnSignal signals(cancel);

  // The managers' programs get LC_ALL=C so that their messages read the same on every host.
  base::ExecRunner c_runner({"LC_ALL=C"});
  base::ExecRunner plain_runner;
  std::mutex systemctl_lock;
  systemd::Manager systemd(c_runner, systemctl_lock);
  ownwrites::Registry own_writes;
  NodeGroups groups(*role, NodeDeps{.Logger = log,
                                    .Runner = c_runner,
                                    .PlainRunner = plain_runner,
                                    .Systemd = systemd,
                                    .CPUs = types::HostCPUs::FromAffinity(),
                                    .WPCLIURL = flags.WPCLIURL,
                                    .WPCLIDigestURL = flags.WPCLIDigestURL,
                                    .OwnWrites = &own_writes});
  if (*role != types::kNodeTypeMain) log.Info("mail-node role: web/DNS/DB/FS/SSH/PHP handlers skipped");
  Dispatcher dispatcher(log);
  groups.Register(dispatcher);
  groups.Start(stop);

  log.Info("vestrion-agent starting", {{"version", base::VersionText()},
                                       {"node_type", role->str()},
                                       {"socket", flags.Socket},
                                       {"stream_socket", flags.StreamSocket},
                                       {"allowed_uid", panel->UID},
                                       {"max_descriptors", static_cast<uint64_t>(max_descriptors)}});
  // Nothing the agent does makes up for these: said at start, and in the host's inspection the
  // administrator's pages show.
  for (const std::string& problem : hostprep::CheckSettings().Problems)
    log.Warn("host: unsafe kernel setting", {{"problem", problem}});
  // The mail-node API writes its rows (all of account 0) into the node's own database; on a
  // main node that path is the live panel database, so the API runs only in the mail role.
  std::optional<mail::Manager> mailapi_mail;
  std::unique_ptr<mailapi::Server> mail_api;
  std::jthread mail_api_task;
  if (!flags.MailAPIListen.empty() && *role != types::kNodeTypeMail) {
    log.Warn("mail-node API is served only in the mail role; -mail-api-listen ignored",
             {{"listen", flags.MailAPIListen}, {"node_type", role->str()}});
  } else if (!flags.MailAPIListen.empty()) {
    mailapi_mail.emplace(c_runner);
    auto api = mailapi::Server::New(mailapi::Deps{.Mail = *mailapi_mail, .Runner = c_runner, .Logger = log},
                                    MailAPIConfig(flags));
    if (!api) {
      log.Error("mailapi init", {{"err", api.error()}});
      return 2;
    }
    mail_api = std::move(*api);
    mail_api_task = std::jthread([&] {
      if (auto r = mail_api->Run(stop); !r) log.Warn("mailapi exited", {{"err", r.error()}});
    });
  } else if (*role == types::kNodeTypeMail) {
    log.Warn("node_type=mail but -mail-api-listen is empty; no HTTPS API will be exposed");
  }

  // The password-check daemon and the one-time look at the rest of the password path; the
  // tasks are joined when Run returns, after the stop context has ended them.
  std::optional<authd::Server> password_check;
  std::jthread password_check_task;
  std::jthread password_path_task;
  if (*role != types::kNodeTypeMail && !flags.AuthdSocket.empty()) {
    const base::Logger authd_log = log.With({{"svc", "authd"}});
    password_check.emplace(
        authd::Config{.SocketPath = flags.AuthdSocket, .DBPath = flags.AuthdDB, .Logger = authd_log});
    password_check_task = std::jthread([&] {
      auto r = password_check->Run(stop);
      if (!r && !stop.Done()) log.Warn("authd exited", {{"err", r.error()}});
    });
    password_path_task = std::jthread([&] { authd::CheckPasswordPath(stop, log, flags.AuthdSocket); });
  }

  // The file-write watcher of the homes; not restarted when it fails.
  std::jthread malware_watcher;
  if (malware::Manager* scanner = groups.Malware()) {
    malware_watcher = std::jthread([&stop, &log, scanner] {
      auto r = scanner->RunWatcher(stop, "/home");
      if (!r && !stop.Done()) log.Warn("malware watcher exited", {{"err", r.error()}});
    });
  }

  // Terminal sessions for the panel's browser terminal and the accounts' SSH logins.
  std::jthread stream_server([&] {
    auto r = stream::ServeStream(stop, stream::StreamServerConfig{.SocketPath = flags.StreamSocket,
                                                                  .AllowedUID = panel->UID,
                                                                  .AllowedGID = panel->GID,
                                                                  .Logger = log,
                                                                  .AccountsDB = flags.AuthdDB});
    if (!r && !stop.Done()) log.Warn("stream server exited", {{"err", r.error()}});
  });

  auto served = Serve(
      stop, dispatcher,
      ServerConfig{
          .SocketPath = flags.Socket, .AllowedUID = panel->UID, .AllowedGID = panel->GID, .Logger = log});
  if (!served) {
    log.Error("serve", {{"err", served.error()}});
    cancel();  // ends the background tasks, which are joined on the way out
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace vestrion::agent

int main(int argc, char** argv) {
  using namespace vestrion;  // NOLINT(google-build-using-namespace)
  base::FlagSet fs("vestrion-agent");
  agent::Flags flags;
  agent::RegisterFlags(fs, flags);
  if (auto code = fs.ParseMain(argc, argv)) return *code;
  if (flags.Version) {
    std::cout << base::VersionText() << "\n";
    return 0;
  }
  // A peer that hangs up must fail the write, not end the agent.
  std::signal(SIGPIPE, SIG_IGN);
  return agent::Run(flags);
}
