// Where a mailbox's storage lives: on this host, through the agent (LocalMailBackend), or on a
// paired mail node over its HTTPS API (RemoteMailBackend). Callers hold a MailBackend and build
// one per operation (Resolve), so pairing or unpairing a node takes effect at the next one.
//
//   auto backend = mailbackend::ActiveOrLocal(ctx, sources);
//   if (!backend) return backend.error();  // a node is in force but cannot be reached
//   if (auto done = (*backend)->ExportMaildir(ctx, uid, "example.com", "info", tar); !done) ...
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace vestrion::agentclient {
class Interface;
}
namespace vestrion::store {
class MailRepo;
struct MailNode;
struct SpamListEntry;
}  // namespace vestrion::store
namespace vestrion::backupkey {
struct Material;
}

namespace vestrion::mailbackend {

struct MailboxSpec {
  uint32_t UID = 0;
  std::string Domain;
  std::string LocalPart;
  std::string Password;  // plain text; each backend hashes it as its store expects
  int64_t Quota = 0;
};

struct MailboxImportSpec {
  uint32_t UID = 0;
  std::string Domain;
  std::string LocalPart;
  std::string PasswordHash;
  int64_t QuotaBytes = 0;
  std::string SourceTar;  // a Maildir tar on the panel's disk
};

struct SpamPolicy {
  std::string Mode;
  double ThresholdSpam = 0;
  double ThresholdReject = 0;
};

struct RspamdStatus {
  bool Installed = false;
  bool Active = false;
};

struct UsageInfo {
  int64_t Bytes = 0;
  int64_t Messages = 0;
};

// MailBackend is every mail operation that depends on where the mail lives.
class MailBackend {
 public:
  virtual ~MailBackend() = default;

  virtual base::Result<void> CreateAlias(const base::Context& ctx, std::string_view domain,
                                         std::string_view local_part, std::string_view target) = 0;
  virtual base::Result<void> CreateMailbox(const base::Context& ctx, const MailboxSpec& spec) = 0;
  virtual base::Result<std::string> DKIMPublicKey(const base::Context& ctx, std::string_view domain) = 0;
  virtual base::Result<void> DeleteAlias(const base::Context& ctx, std::string_view domain,
                                         std::string_view local_part) = 0;
  virtual base::Result<void> DeleteMailbox(const base::Context& ctx, uint32_t uid, std::string_view domain,
                                           std::string_view local_part) = 0;
  virtual base::Result<void> EnsureDomain(const base::Context& ctx, uint32_t uid,
                                          std::string_view domain) = 0;
  virtual base::Result<void> ExportMaildir(const base::Context& ctx, uint32_t uid, std::string_view domain,
                                           std::string_view local_part, const std::string& out_tar) = 0;
  virtual base::Result<void> ImportMaildir(const base::Context& ctx, const MailboxImportSpec& spec) = 0;
  virtual base::Result<void> InstallRspamd(const base::Context& ctx) = 0;
  virtual base::Result<void> RemoveDomain(const base::Context& ctx, std::string_view domain) = 0;
  virtual base::Result<void> RemoveDomainSpamConfig(const base::Context& ctx, std::string_view domain) = 0;
  virtual base::Result<RspamdStatus> GetRspamdStatus(const base::Context& ctx) = 0;
  virtual base::Result<void> SetDomainSpamLists(const base::Context& ctx, std::string_view domain,
                                                const std::vector<std::string>& allow,
                                                const std::vector<std::string>& block) = 0;
  virtual base::Result<void> SetDomainSpamPolicy(const base::Context& ctx, std::string_view domain,
                                                 const SpamPolicy& policy) = 0;
  virtual base::Result<void> SetPassword(const base::Context& ctx, std::string_view domain,
                                         std::string_view local_part, std::string_view password) = 0;
  virtual base::Result<void> SetQuota(const base::Context& ctx, std::string_view domain,
                                      std::string_view local_part, int64_t quota_bytes) = 0;
  virtual base::Result<UsageInfo> Usage(const base::Context& ctx, uint32_t uid, std::string_view domain,
                                        std::string_view local_part) = 0;
};

// SpamLists is a domain's two sender lists, each in the store's order, as SetDomainSpamLists
// takes them.
struct SpamLists {
  std::vector<std::string> Whitelist;
  std::vector<std::string> Blacklist;
};
SpamLists SplitSpamLists(const std::vector<store::SpamListEntry>& entries);

// HashPassword is the mailbox password hash both mail stores read: "{BLF-CRYPT}" and bcrypt
// ("$2a$", cost 10). bcrypt reads at most 72 bytes, so a longer password is refused rather
// than cut.
base::Result<std::string> HashPassword(std::string_view password);

// LocalMailBackend carries operations out through this host's agent. Mailboxes, passwords and
// quotas live in panel.db, which the host's Postfix and Dovecot read, so those operations do
// nothing here.
class LocalMailBackend final : public MailBackend {
 public:
  LocalMailBackend(store::MailRepo* store, agentclient::Interface& agent) : store_(store), agent_(&agent) {}

  base::Result<void> CreateAlias(const base::Context& ctx, std::string_view domain,
                                 std::string_view local_part, std::string_view target) override;
  base::Result<void> CreateMailbox(const base::Context& ctx, const MailboxSpec& spec) override;
  base::Result<std::string> DKIMPublicKey(const base::Context& ctx, std::string_view domain) override;
  base::Result<void> DeleteAlias(const base::Context& ctx, std::string_view domain,
                                 std::string_view local_part) override;
  base::Result<void> DeleteMailbox(const base::Context& ctx, uint32_t uid, std::string_view domain,
                                   std::string_view local_part) override;
  base::Result<void> EnsureDomain(const base::Context& ctx, uint32_t uid, std::string_view domain) override;
  base::Result<void> ExportMaildir(const base::Context& ctx, uint32_t uid, std::string_view domain,
                                   std::string_view local_part, const std::string& out_tar) override;
  base::Result<void> ImportMaildir(const base::Context& ctx, const MailboxImportSpec& spec) override;
  base::Result<void> InstallRspamd(const base::Context& ctx) override;
  base::Result<void> RemoveDomain(const base::Context& ctx, std::string_view domain) override;
  base::Result<void> RemoveDomainSpamConfig(const base::Context& ctx, std::string_view domain) override;
  base::Result<RspamdStatus> GetRspamdStatus(const base::Context& ctx) override;
  base::Result<void> SetDomainSpamLists(const base::Context& ctx, std::string_view domain,
                                        const std::vector<std::string>& allow,
                                        const std::vector<std::string>& block) override;
  base::Result<void> SetDomainSpamPolicy(const base::Context& ctx, std::string_view domain,
                                         const SpamPolicy& policy) override;
  base::Result<void> SetPassword(const base::Context& ctx, std::string_view domain,
                                 std::string_view local_part, std::string_view password) override;
  base::Result<void> SetQuota(const base::Context& ctx, std::string_view domain, std::string_view local_part,
                              int64_t quota_bytes) override;
  base::Result<UsageInfo> Usage(const base::Context& ctx, uint32_t uid, std::string_view domain,
                                std::string_view local_part) override;

 private:
  store::MailRepo* store_;  // may be empty: nothing here reads it yet
  agentclient::Interface* agent_;
};

// NodeClient is what the remote backend needs of the client of a mail node's HTTPS API: the
// bearer token, the pinned certificate and the request signature are its business. Headers
// are extra request headers.
class NodeClient {
 public:
  using Headers = std::map<std::string, std::string, std::less<>>;
  virtual ~NodeClient() = default;
  // Do sends a request with a JSON body (empty: none) within the client's overall time
  // limit and answers the body of a successful answer.
  virtual base::Result<std::string> Do(const base::Context& ctx, std::string_view method,
                                       std::string_view path, std::string_view body) = 0;
  // DoLong is Do without the overall time limit: it runs until ctx ends.
  virtual base::Result<std::string> DoLong(const base::Context& ctx, std::string_view method,
                                           std::string_view path, std::string_view body) = 0;
  // DownloadFile writes the answer's body to out_path.
  virtual base::Result<void> DownloadFile(const base::Context& ctx, std::string_view method,
                                          std::string_view path, const std::string& out_path) = 0;
  // UploadFile sends the file at src_path as the body.
  virtual base::Result<void> UploadFile(const base::Context& ctx, std::string_view method,
                                        std::string_view path, const std::string& src_path,
                                        const Headers& headers) = 0;
};

// NodeEndpoint is what a node client is made from.
struct NodeEndpoint {
  std::string BaseURL;
  std::string Token;
  std::string CertFingerprint;
  std::string SigningKey;  // the panel's Ed25519 private key; empty: unsigned requests
};
// NodeDialer makes the client of one node.
using NodeDialer = std::function<base::Result<std::unique_ptr<NodeClient>>(const NodeEndpoint&)>;

// HTTPSNodeDialer is the dialer of the pinned, signing HTTPS client of a node.
NodeDialer HTTPSNodeDialer();

// NodeToken is the bearer token of a node row: opened with key when sealed, else the clear
// token of a row paired before tokens were sealed.
base::Result<std::string> NodeToken(const store::MailNode& node, const backupkey::Material* key);
// SealNodeToken seals a token for the row, as base64 text.
base::Result<std::string> SealNodeToken(std::string_view token, const backupkey::Material& key);

// RemoteMailBackend carries operations out on a paired mail node.
class RemoteMailBackend final : public MailBackend {
 public:
  explicit RemoteMailBackend(std::unique_ptr<NodeClient> client) : client_(std::move(client)) {}

  base::Result<void> CreateAlias(const base::Context& ctx, std::string_view domain,
                                 std::string_view local_part, std::string_view target) override;
  base::Result<void> CreateMailbox(const base::Context& ctx, const MailboxSpec& spec) override;
  // CreateMailboxWithHash makes a mailbox whose password the panel holds only as its hash (a
  // replacement node takes the mailboxes of the node it replaces this way).
  base::Result<void> CreateMailboxWithHash(const base::Context& ctx, std::string_view domain,
                                           std::string_view local_part, std::string_view password_hash,
                                           int64_t quota_bytes);
  base::Result<std::string> DKIMPublicKey(const base::Context& ctx, std::string_view domain) override;
  base::Result<void> DeleteAlias(const base::Context& ctx, std::string_view domain,
                                 std::string_view local_part) override;
  base::Result<void> DeleteMailbox(const base::Context& ctx, uint32_t uid, std::string_view domain,
                                   std::string_view local_part) override;
  base::Result<void> EnsureDomain(const base::Context& ctx, uint32_t uid, std::string_view domain) override;
  base::Result<void> ExportMaildir(const base::Context& ctx, uint32_t uid, std::string_view domain,
                                   std::string_view local_part, const std::string& out_tar) override;
  base::Result<void> ImportMaildir(const base::Context& ctx, const MailboxImportSpec& spec) override;
  base::Result<void> InstallRspamd(const base::Context& ctx) override;
  base::Result<void> RemoveDomain(const base::Context& ctx, std::string_view domain) override;
  base::Result<void> RemoveDomainSpamConfig(const base::Context& ctx, std::string_view domain) override;
  base::Result<RspamdStatus> GetRspamdStatus(const base::Context& ctx) override;
  base::Result<void> SetDomainSpamLists(const base::Context& ctx, std::string_view domain,
                                        const std::vector<std::string>& allow,
                                        const std::vector<std::string>& block) override;
  base::Result<void> SetDomainSpamPolicy(const base::Context& ctx, std::string_view domain,
                                         const SpamPolicy& policy) override;
  base::Result<void> SetPassword(const base::Context& ctx, std::string_view domain,
                                 std::string_view local_part, std::string_view password) override;
  base::Result<void> SetQuota(const base::Context& ctx, std::string_view domain, std::string_view local_part,
                              int64_t quota_bytes) override;
  base::Result<UsageInfo> Usage(const base::Context& ctx, uint32_t uid, std::string_view domain,
                                std::string_view local_part) override;

 private:
  std::unique_ptr<NodeClient> client_;
};

// MailboxPath is the node's path of one mailbox, each name escaped as one path segment.
std::string MailboxPath(std::string_view domain, std::string_view local_part);

// NodeHost is the host of a node's base URL, without port; empty when it does not parse.
std::string NodeHost(std::string_view base_url);

// NewRemote builds the backend of the node at base_url through dial.
base::Result<std::unique_ptr<RemoteMailBackend>> NewRemote(const NodeEndpoint& node, const NodeDialer& dial);

// Sources is what the choice of backend reads.
struct Sources {
  store::MailRepo* Store = nullptr;
  agentclient::Interface* Agent = nullptr;
  NodeDialer Dial;  // empty: no node client in this build, and every paired node fails to resolve
  // LoadSigningKey gives the panel's node signing key, making it when missing; empty: none.
  std::function<base::Result<std::string>()> LoadSigningKey;
  const backupkey::Material* BackupKey = nullptr;  // opens the node's sealed token
};

// Resolve is the worker's resolver: the backend of the mail node in force (active, or failed
// until a probe revives it or it is unpaired), none when there is no such node. A node with a
// peer key gets signed requests when the panel's key loads.
base::Result<std::unique_ptr<MailBackend>> Resolve(const base::Context& ctx, const Sources& sources);

// RemoveAccountMail deletes the account's mailboxes and aliases on the mail node in force;
// without a node it does nothing.
base::Result<void> RemoveAccountMail(const base::Context& ctx, const Sources& sources, int64_t account_id);

// ActiveOrLocal is the backend of the node in force, or without a node the local one; empty
// only when there is no agent either. A node in force that cannot be reached fails it, as the
// mail routes do: its mailboxes live there, not on this host.
base::Result<std::unique_ptr<MailBackend>> ActiveOrLocal(const base::Context& ctx, const Sources& sources);

}  // namespace vestrion::mailbackend
