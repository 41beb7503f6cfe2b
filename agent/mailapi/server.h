// The mail node's HTTPS API: the panel pairs with the node using the PIN the node prints,
// then drives the node's mail (domains, mailboxes, aliases, DKIM keys, spam filter) with the
// bearer token it received and, once it sent its public key, signed requests. A small
// console for the node's operator is served beside it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/groups/mail/manager.h"
#include "agent/groups/rspamd/manager.h"
#include "agent/mailapi/https.h"
#include "pkg/base/context.h"
#include "pkg/base/log.h"
#include "pkg/base/result.h"
#include "pkg/base/runner.h"
#include "pkg/base/timeutil.h"
#include "pkg/nodeauth/nodeauth.h"

namespace vestrion::agent::mailapi {

inline constexpr std::string_view kVersion = "5b.m2";
// A pairing PIN is good for this long, and for kMaxPINFailures wrong tries.
inline constexpr base::Duration kPINLifetime = std::chrono::hours(24);
inline constexpr int kMaxPINFailures = 10;
// Bodies the gate or a JSON route reads whole are bounded as the panel bounds its own.
inline constexpr size_t kMaxBody = size_t{8} << 20;

struct Config {
  std::string Listen;
  std::string CertPath;
  std::string KeyPath;
  std::vector<std::string> Hostnames;
  std::string StatePath;
  std::string PanelDBPath;
  uint32_t VMailUIDStart = 0;
  std::string SigningKeyPath;
  std::string SigningPubPath;
  std::string ConsolePassword;
  // Where the API's spam-filter manager keeps its files.
  rspamd::Paths Rspamd;
};

struct PairState {
  std::string PIN;
  base::Time PINExpiry;
  std::string Token;
  std::string PeerPubKey;
  bool Paired = false;
  base::Time PairedAt;
  int PINFailures = 0;  // wrong PINs since the PIN was made
};

// Deps are what the API needs besides its configuration.
struct Deps {
  mail::Manager& Mail;
  base::Runner& Runner;  // host programs: sqlite3, systemctl, the spam filter's installer
  base::Logger Logger;
  const base::Clock* Clock = nullptr;  // nullptr: the system clock
};

class Server {
 public:
  // New prepares the certificate, the signing key, the node database and the pairing state
  // (making a PIN when the node is unpaired without a usable one).
  static base::Result<std::unique_ptr<Server>> New(Deps deps, Config cfg);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Run serves until ctx is cancelled.
  base::Result<void> Run(const base::Context& ctx);
  // Listen binds the address before Run (tests listen on port 0 and read Addr).
  base::Result<void> Listen();
  std::string Addr() const;

  // Handler is the routed API without TLS, as the server runs it.
  https::Handler Handler();

  const std::string& Fingerprint() const { return fpr_; }
  PairState State() const;
  const Config& config() const { return cfg_; }

 private:
  Server(Deps deps, Config cfg);

  void Routes(https::Router& r);
  void RegisterConsoleRoutes(https::Router& r);
  https::Handler Authed(https::Handler next);
  // ConsoleOrAuthed admits the console password in Basic credentials, or else the gate.
  https::Handler ConsoleOrAuthed(https::Handler next);
  https::Handler ConsoleAuth(https::Handler next);
  // ConsolePasswordOK checks Basic credentials, counting wrong ones per client address;
  // false when it has answered.
  bool ConsolePasswordOK(https::Request& r, https::Response& w);
  base::Result<void> SaveState();
  base::Time Now() const;

  void HandleInfo(https::Request& r, https::Response& w);
  void HandlePair(https::Request& r, https::Response& w);
  void HandleStatus(https::Request& r, https::Response& w);

  void HandleEnsureDomain(https::Request& r, https::Response& w);
  void HandleRemoveDomain(https::Request& r, https::Response& w);
  void HandleCreateMailbox(https::Request& r, https::Response& w);
  void HandleUpdateMailbox(https::Request& r, https::Response& w);
  void HandleDeleteMailbox(https::Request& r, https::Response& w);
  void HandleUsage(https::Request& r, https::Response& w);
  void HandleExportMailbox(https::Request& r, https::Response& w);
  void HandleImportMailbox(https::Request& r, https::Response& w);
  void HandleCreateAlias(https::Request& r, https::Response& w);
  void HandleDeleteAlias(https::Request& r, https::Response& w);
  void HandleDKIMPublicKey(https::Request& r, https::Response& w);

  void HandleInstallRspamd(https::Request& r, https::Response& w);
  void HandleRspamdStatus(https::Request& r, https::Response& w);
  void HandleSetSpamPolicy(https::Request& r, https::Response& w);
  void HandleSetSpamLists(https::Request& r, https::Response& w);
  void HandleRemoveSpam(https::Request& r, https::Response& w);

  void HandleConsoleIndex(https::Request& r, https::Response& w);
  void HandleConsolePIN(https::Request& r, https::Response& w);
  void HandleConsoleQueue(https::Request& r, https::Response& w);
  void HandleConsoleDisk(https::Request& r, https::Response& w);
  void HandleConsoleLogs(https::Request& r, https::Response& w);

  base::Result<void> PersistMailbox(const base::Context& ctx, std::string_view domain,
                                    std::string_view local_part, std::string_view hash, int64_t quota);
  base::Result<void> Sql(const base::Context& ctx, const std::string& script);
  void Reload(const base::Context& ctx, std::string_view service);

  Config cfg_;
  mail::Manager& mail_;
  base::Runner& runner_;
  rspamd::Manager rspamd_;
  base::Logger logger_;
  base::SystemClock system_clock_;
  const base::Clock& clock_;

  mutable std::mutex mu_;  // guards state_
  PairState state_;
  std::string fpr_;
  nodeauth::SigningKey sign_;
  nodeauth::ReplayCache replay_{nodeauth::kReplayWindow};

  std::mutex console_mu_;  // guards console_failures_
  std::map<std::string, std::vector<base::Time>, std::less<>> console_failures_;

  std::unique_ptr<https::Router> router_;
  std::unique_ptr<https::Server> http_;
};

// Helpers shared by the route files and their tests.
void WriteJSON(https::Response& w, int status, std::string body);
void WriteErr(https::Response& w, int status, std::string_view code, std::string_view message);
bool ValidateDomain(https::Response& w, std::string_view domain);
bool ValidateDomainLocalPart(https::Response& w, std::string_view domain, std::string_view local_part);
bool IsStreamUploadPath(std::string_view path);

// SQL script pieces: a text as a string literal with its quotes doubled, a number in plain
// decimal (the shortest that reads back the same, no exponent).
std::string SqlText(std::string_view s);
std::string SqlReal(double v);
// SqlExec feeds the script to the sqlite3 program on db_path, within 10 seconds.
base::Result<void> SqlExec(base::Runner& runner, const base::Context& ctx, const std::string& db_path,
                           const std::string& script);

// ParsePostqueue reads the queue listing: the message count of its summary line and at
// most 20 lines that begin with a queue id.
struct QueueSummary {
  int64_t Count = 0;
  std::vector<std::string> Sample;
};
QueueSummary ParsePostqueue(std::string_view out);

// RunShortCommand runs a program for at most 5 seconds with LC_ALL=C, giving its output.
base::Result<std::string> RunShortCommand(const std::string& program, const std::vector<std::string>& args);

}  // namespace vestrion::agent::mailapi
