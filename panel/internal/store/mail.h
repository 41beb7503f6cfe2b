// Mail domains, mailboxes, aliases, spam policy and mail nodes; Postfix and Dovecot read these rows.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "panel/internal/store/errors.h"
#include "pkg/base/context.h"
#include "pkg/base/json.h"
#include "pkg/base/result.h"
#include "pkg/base/timeutil.h"

namespace vestrion::store {

namespace sqlite {
class Database;
}  // namespace sqlite

// --- Mail (domains, mailboxes, aliases, spam policy) -------------------------------------

// MailDomain is a domain that receives mail. Postfix reads its row directly (domain, state
// 'active', the owner's suspended = 0), so those columns keep their names and values.
struct MailDomain {
  int64_t ID = 0;
  int64_t AccountID = 0;
  std::string Domain;
  std::string State;  // "provisioning", "active", "failed", "deleting"
  base::Time CreatedAt;
  base::Time UpdatedAt;

  friend bool operator==(const MailDomain&, const MailDomain&) = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("id", &MailDomain::ID), Field("account_id", &MailDomain::AccountID),
                              Field("domain", &MailDomain::Domain), Field("state", &MailDomain::State),
                              Field("created_at", &MailDomain::CreatedAt),
                              Field("updated_at", &MailDomain::UpdatedAt));
  }
};

// Mailbox is a mailbox without its password hash (GetMailboxPasswordHash alone reads that).
struct Mailbox {
  int64_t ID = 0;
  int64_t AccountID = 0;
  int64_t DomainID = 0;
  std::string Domain;  // the mail domain's name
  std::string LocalPart;
  std::string Address;     // LocalPart "@" Domain
  int64_t QuotaBytes = 0;  // 0 = no quota
  std::string State;
  base::Time CreatedAt;
  base::Time UpdatedAt;

  friend bool operator==(const Mailbox&, const Mailbox&) = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("id", &Mailbox::ID), Field("account_id", &Mailbox::AccountID),
                              Field("domain_id", &Mailbox::DomainID), Field("domain", &Mailbox::Domain),
                              Field("local_part", &Mailbox::LocalPart), Field("address", &Mailbox::Address),
                              Field("quota_bytes", &Mailbox::QuotaBytes), Field("state", &Mailbox::State),
                              Field("created_at", &Mailbox::CreatedAt),
                              Field("updated_at", &Mailbox::UpdatedAt));
  }
};

// MailAlias is a forwarder; its JSON keys are its field names.
struct MailAlias {
  int64_t ID = 0;
  int64_t DomainID = 0;
  std::string Domain;  // the mail domain's name
  std::string LocalPart;
  std::string Target;  // destination addresses separated by commas
  base::Time CreatedAt;
  base::Time UpdatedAt;

  friend bool operator==(const MailAlias&, const MailAlias&) = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("ID", &MailAlias::ID), Field("DomainID", &MailAlias::DomainID),
                              Field("Domain", &MailAlias::Domain), Field("LocalPart", &MailAlias::LocalPart),
                              Field("Target", &MailAlias::Target), Field("CreatedAt", &MailAlias::CreatedAt),
                              Field("UpdatedAt", &MailAlias::UpdatedAt));
  }
};

// SpamConfig is the spam policy of a mail domain.
struct SpamConfig {
  int64_t DomainID = 0;
  std::string Mode;  // "off", "tag" or "reject"
  double ThresholdSpam = 0;
  double ThresholdReject = 0;

  friend bool operator==(const SpamConfig&, const SpamConfig&) = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("domain_id", &SpamConfig::DomainID), Field("mode", &SpamConfig::Mode),
                              Field("threshold_spam", &SpamConfig::ThresholdSpam),
                              Field("threshold_reject", &SpamConfig::ThresholdReject));
  }
};

// The policy of a mail domain that never saved one.
inline constexpr std::string_view kDefaultSpamMode = "tag";
inline constexpr double kDefaultSpamThreshold = 6.0;
inline constexpr double kDefaultRejectThreshold = 15.0;

// SpamListEntry is one white- or blacklist entry of a mail domain.
struct SpamListEntry {
  int64_t ID = 0;
  int64_t DomainID = 0;
  std::string Kind;     // "whitelist" or "blacklist"
  std::string Pattern;  // an address, or "@" and a domain

  friend bool operator==(const SpamListEntry&, const SpamListEntry&) = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("id", &SpamListEntry::ID), Field("domain_id", &SpamListEntry::DomainID),
                              Field("kind", &SpamListEntry::Kind), Field("pattern", &SpamListEntry::Pattern));
  }
};

// The setting that holds the mail host name an administrator chose over config.yaml's.
inline constexpr std::string_view kMailHostnameKey = "mail.hostname";

// MailInstallState is whether the mail stack was installed, and under which host name.
struct MailInstallState {
  bool Installed = false;
  std::string Hostname;

  friend bool operator==(const MailInstallState&, const MailInstallState&) = default;
};

// NewMailbox is the input of CreateMailboxWithin.
struct NewMailbox {
  int64_t AccountID = 0;
  int64_t DomainID = 0;
  std::string LocalPart;
  std::string PasswordHash;
  int64_t QuotaBytes = 0;
  int64_t MaxMailboxes = 0;  // the account's limit; 0 or less: none
};

// MailboxInsert is what CreateMailboxWithin did: the new row's id, or (ID 0) the account's
// count that reached the limit.
struct MailboxInsert {
  int64_t ID = 0;
  int64_t Count = 0;
};

// --- Mail nodes ------------------------------------------------------------------------------

// MailNode is one pairing with a dedicated mail node. The token and the node's public key
// never leave the panel: they have no JSON key.
struct MailNode {
  int64_t ID = 0;
  std::string Label;
  std::string BaseURL;          // scheme, host and port, no trailing slash
  std::string CertFingerprint;  // SHA-256 of the leaf certificate in hex
  std::string Token;            // the bearer token in clear: rows paired before tokens were sealed
  std::string TokenEnc;         // the token sealed with the backup key, base64; "" on those rows
  std::string PeerPublicKey;    // standard base64 of the node's Ed25519 key; "" when none
  std::string State;            // "active", "unpaired" or "failed"
  std::string LastSeen;         // store time text as stored; "" before the first contact
  base::Time CreatedAt;
  base::Time UpdatedAt;

  friend bool operator==(const MailNode&, const MailNode&) = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(
        Field("id", &MailNode::ID), Field("label", &MailNode::Label), Field("base_url", &MailNode::BaseURL),
        Field("cert_fingerprint", &MailNode::CertFingerprint), Field("state", &MailNode::State),
        Field("last_seen", &MailNode::LastSeen), Field("created_at", &MailNode::CreatedAt),
        Field("updated_at", &MailNode::UpdatedAt));
  }
};

// NewMailNode is the input of CreateMailNode.
struct NewMailNode {
  std::string Label;
  std::string BaseURL;
  std::string CertFingerprint;
  std::string Token;     // in clear; empty when TokenEnc holds it
  std::string TokenEnc;  // sealed with the backup key, base64
  std::string PeerPublicKey;
};

class MailRepo {
 public:
  explicit MailRepo(sqlite::Database& db) : db_(&db) {}

  // --- Mail (domains, mailboxes, aliases, spam policy); Postfix and Dovecot read these rows
  base::Result<int64_t> CreateMailDomain(const base::Context& ctx, int64_t account_id,
                                         std::string_view domain);
  base::Result<MailDomain> GetMailDomain(const base::Context& ctx, int64_t id);
  base::Result<MailDomain> GetMailDomainByName(const base::Context& ctx, std::string_view domain);
  // ListMailDomainsOfAccounts lists the domains of every account of account_ids, by id.
  base::Result<std::vector<MailDomain>> ListMailDomainsOfAccounts(const base::Context& ctx,
                                                                  std::span<const int64_t> account_ids);
  // ListMailDomains lists the account's domains, or every domain for an id of 0 or less.
  base::Result<std::vector<MailDomain>> ListMailDomains(const base::Context& ctx, int64_t account_id);
  base::Result<void> DeleteMailDomain(const base::Context& ctx, int64_t id);
  // MailInstalled gives {false, ""} when the state row is missing.
  base::Result<MailInstallState> MailInstalled(const base::Context& ctx);
  base::Result<void> SetMailInstalled(const base::Context& ctx, std::string_view hostname);
  base::Result<int64_t> CreateMailbox(const base::Context& ctx, int64_t account_id, int64_t domain_id,
                                      std::string_view local_part, std::string_view password_hash,
                                      int64_t quota_bytes);
  // CreateMailboxWithin counts the account's mailboxes and inserts the new one in one
  // transaction, so that two requests cannot both take the last free mailbox of a package.
  base::Result<MailboxInsert> CreateMailboxWithin(const base::Context& ctx, const NewMailbox& box);
  base::Result<Mailbox> GetMailbox(const base::Context& ctx, int64_t id);
  base::Result<Mailbox> GetMailboxByAddress(const base::Context& ctx, int64_t domain_id,
                                            std::string_view local_part);
  // ListMailboxesOfAccounts lists the mailboxes of every account of account_ids, by id.
  base::Result<std::vector<Mailbox>> ListMailboxesOfAccounts(const base::Context& ctx,
                                                             std::span<const int64_t> account_ids);
  // ListMailboxes lists the account's mailboxes, or every mailbox for an id of 0 or less.
  base::Result<std::vector<Mailbox>> ListMailboxes(const base::Context& ctx, int64_t account_id);
  base::Result<std::string> GetMailboxPasswordHash(const base::Context& ctx, int64_t id);
  base::Result<void> SetMailboxPasswordHash(const base::Context& ctx, int64_t id, std::string_view hash);
  base::Result<void> SetMailboxQuota(const base::Context& ctx, int64_t id, int64_t quota_bytes);
  base::Result<void> DeleteMailbox(const base::Context& ctx, int64_t id);
  base::Result<int64_t> CountMailboxesForAccount(const base::Context& ctx, int64_t account_id);
  base::Result<int64_t> CreateMailAlias(const base::Context& ctx, int64_t domain_id,
                                        std::string_view local_part, std::string_view target);
  base::Result<MailAlias> GetMailAlias(const base::Context& ctx, int64_t id);
  // ListMailAliasesForDomain orders by local part.
  base::Result<std::vector<MailAlias>> ListMailAliasesForDomain(const base::Context& ctx, int64_t domain_id);
  base::Result<void> UpdateMailAliasTarget(const base::Context& ctx, int64_t id, std::string_view target);
  base::Result<void> DeleteMailAlias(const base::Context& ctx, int64_t id);
  // GetSpamConfig gives the defaults ("tag", 6, 15) for a domain that saved no policy.
  base::Result<SpamConfig> GetSpamConfig(const base::Context& ctx, int64_t domain_id);
  base::Result<void> PutSpamConfig(const base::Context& ctx, const SpamConfig& config);
  base::Result<int64_t> AddSpamListEntry(const base::Context& ctx, int64_t domain_id, std::string_view kind,
                                         std::string_view pattern);
  // ListSpamListEntries orders by kind (blacklist first), then pattern.
  base::Result<std::vector<SpamListEntry>> ListSpamListEntries(const base::Context& ctx, int64_t domain_id);
  // SpamListEntryDomain is the mail domain of a list entry; ErrNotFound when there is none.
  base::Result<int64_t> SpamListEntryDomain(const base::Context& ctx, int64_t id);
  base::Result<void> DeleteSpamListEntry(const base::Context& ctx, int64_t id);

  // Mail nodes.
  base::Result<int64_t> CreateMailNode(const base::Context& ctx, const NewMailNode& node);
  // GetActiveMailNode gives the active node with the highest id; ErrNotFound when none is
  // active (mail then goes to the local agent).
  base::Result<MailNode> GetActiveMailNode(const base::Context& ctx);
  // GetMailNodeInForce gives the newest node that is "active" or "failed": a node whose probe
  // failed still holds the mailboxes, so mail work keeps going to it (and fails) until a
  // probe revives it or it is unpaired. ErrNotFound when there is none.
  base::Result<MailNode> GetMailNodeInForce(const base::Context& ctx);
  base::Result<MailNode> GetMailNode(const base::Context& ctx, int64_t id);
  // ListMailNodes lists every pairing, newest first.
  base::Result<std::vector<MailNode>> ListMailNodes(const base::Context& ctx);
  base::Result<void> SetMailNodeState(const base::Context& ctx, int64_t id, std::string_view state);
  // TouchMailNodeLastSeen stamps last_seen only; an unknown id is no error.
  base::Result<void> TouchMailNodeLastSeen(const base::Context& ctx, int64_t id);

 private:
  sqlite::Database* db_;  // panel.db
};

}  // namespace vestrion::store
