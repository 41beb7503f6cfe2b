/*
 * Carries out mail operations on a remote node over its HTTP API and decides whether a node or
 * this host serves the mail. A typical call checks its arguments, fills a small body struct,
 * marshals it to JSON and sends it through the node client, keeping just success or the error.
 * Resolve reads the node in force from the store, opens its token and builds the backend with
 * NewRemote; ActiveOrLocal adds the local backend for when there is no node. Plain passwords are
 * hashed here before anything is sent. A backend holds no state besides its client.
 */
#include <curl/curl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <system_error>

#include "panel/internal/agentclient/agentclient.h"
#include "panel/internal/services/mailbackend/mailbackend.h"
#include "panel/internal/store/errors.h"
#include "panel/internal/store/mail.h"
#include "pkg/base/json.h"
#include "pkg/base/json_codec.h"

namespace vestrion::mailbackend {
namespace {

// The node's request bodies; members in the order of their names, as the node's tests read them.
struct MailboxCreateBody {
  std::string Domain;
  std::string LocalPart;
  std::string PasswordHash;
  int64_t QuotaBytes = 0;
  // Gives the names used on the wire, which differ from the member names. Renaming a string here
  // changes what the node receives.
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("domain", &MailboxCreateBody::Domain),
                              Field("local_part", &MailboxCreateBody::LocalPart),
                              Field("password_hash", &MailboxCreateBody::PasswordHash),
                              Field("quota_bytes", &MailboxCreateBody::QuotaBytes));
  }
};

// Goes out with PATCH to the same path as QuotaBody. Each of the two carries a single member, so
// the request names just the setting that is to change.
struct PasswordBody {
  std::string PasswordHash;
  static constexpr auto JsonFields() {
    return base::json::Fields(base::json::Field("password_hash", &PasswordBody::PasswordHash));
  }
};

struct AliasBody {
  std::string Domain;
  std::string LocalPart;
  std::string Target;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("domain", &AliasBody::Domain), Field("local_part", &AliasBody::LocalPart),
                              Field("target", &AliasBody::Target));
  }
};

struct QuotaBody {
  int64_t QuotaBytes = 0;
  static constexpr auto JsonFields() {
    return base::json::Fields(base::json::Field("quota_bytes", &QuotaBody::QuotaBytes));
  }
};

// The mode and both thresholds are passed on as given; no range or order between the two numbers
// is checked on this side.
struct SpamPolicyBody {
  std::string Mode;
  double ThresholdReject = 0;
  double ThresholdSpam = 0;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("mode", &SpamPolicyBody::Mode),
                              Field("threshold_reject", &SpamPolicyBody::ThresholdReject),
                              Field("threshold_spam", &SpamPolicyBody::ThresholdSpam));
  }
};

struct SpamListsBody {
  std::vector<std::string> Blacklist;
  std::vector<std::string> Whitelist;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("blacklist", &SpamListsBody::Blacklist, base::json::kNullWhenEmpty),
                              Field("whitelist", &SpamListsBody::Whitelist, base::json::kNullWhenEmpty));
  }
};

// Used for decoding the node's answer, so the order of its members does not matter as it does for
// the request bodies.
struct RspamdStatusBody {
  bool Installed = false;
  bool Active = false;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("installed", &RspamdStatusBody::Installed),
                              Field("active", &RspamdStatusBody::Active));
  }
};

// The characters that RFC 3986 lets stand unescaped in a URL. Explicit ASCII ranges keep the
// result independent of the locale.
bool Unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Percent-encodes one path segment byte by byte: "a b" becomes "a%20b" and "x/y" becomes "x%2Fy".
// A '%' is encoded as well, so escaping a value twice changes it; pass raw names, and one segment
// at a time, since slashes do not survive.
std::string EscapeSegment(std::string_view s) {
  static constexpr std::string_view kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    if (Unreserved(c)) {
      out += c;
      continue;
    }
    // Where char is signed, a byte such as 0xC3 is negative and would give a wrong index after the
    // shift. As unsigned it splits into 12 and 3, which gives "%C3".
    const auto b = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[b >> 4U];
    out += kHex[b & 0xFU];
  }
  return out;
}

template <typename T>
base::Result<std::string> Body(const T& body) {
  return base::json::Marshal(body);
}

// Reduces an answer to success or failure for operations that have no result to return. The node's
// text is dropped.
base::Result<void> Sent(const base::Result<std::string>& answer) {
  if (!answer) return answer.error();
  return {};
}

// Answers for operations that have no counterpart on a node. The caller gets an error naming the
// operation, and no request is sent.
base::Error NodeUnserved(std::string_view op) {
  return base::Errorf("mail: %s is not carried out on a mail node", op);
}

}  // namespace

// Both parts are escaped here, so callers pass raw names. "/export" and "/import" are appended to
// the result by the Maildir transfers.
std::string MailboxPath(std::string_view domain, std::string_view local_part) {
  return "/api/mail/mailboxes/" + EscapeSegment(domain) + "/" + EscapeSegment(local_part);
}

// Returns the host without port or path, or an empty string when the URL cannot be parsed.
// NewRemote relies on the empty result as its validity check.
std::string NodeHost(std::string_view base_url) {
  // The handle is freed on each of the early returns below.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (!url) return "";
  // Curl needs a terminated C string, which a string_view does not promise.
  const std::string text(base_url);
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return "";
  char* host = nullptr;
  if (curl_url_get(url.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr) return "";
  // The text belongs to curl, so it is copied before being released with curl_free.
  std::string out(host);
  curl_free(host);
  // An IPv6 address comes in brackets, which a host name in a record does not carry.
  if (out.size() > 2 && out.front() == '[' && out.back() == ']') out = out.substr(1, out.size() - 2);
  return out;
}

// Checks run from the cheapest on: required fields, then the URL, then the dialer. The client is
// made last, so a refused endpoint is not dialed. The backend takes ownership of the client.
base::Result<std::unique_ptr<RemoteMailBackend>> NewRemote(const NodeEndpoint& node, const NodeDialer& dial) {
  if (node.BaseURL.empty() || node.Token.empty() || node.CertFingerprint.empty()) {
    return base::Errorf("mail: base_url, token, fingerprint required");
  }
  if (NodeHost(node.BaseURL).empty()) {
    return base::Errorf("mail: bad base_url: %w", base::Errorf("cannot parse %q", node.BaseURL));
  }
  // Calling an empty std::function would throw, so its absence is reported as an error instead.
  if (!dial) return base::Errorf("mail: no mail-node client in this panel");
  auto client = dial(node);
  if (!client) return client.error();
  return std::make_unique<RemoteMailBackend>(std::move(*client));
}

// An empty local part passes the check and is sent, which leaves the decision to the node, whose
// error comes back to the caller.
base::Result<void> RemoteMailBackend::CreateAlias(const base::Context& ctx, std::string_view domain,
                                                  std::string_view local_part, std::string_view target) {
  if (domain.empty() || target.empty()) return base::Errorf("mail: domain, target required");
  auto body = Body(AliasBody{
      .Domain = std::string(domain), .LocalPart = std::string(local_part), .Target = std::string(target)});
  if (!body) return body.error();
  return Sent(client_->Do(ctx, "POST", "/api/mail/aliases", *body));
}

// Hashes the password on this side and hands over to CreateMailboxWithHash, so the request carries
// the hash alone.
base::Result<void> RemoteMailBackend::CreateMailbox(const base::Context& ctx, const MailboxSpec& spec) {
  if (spec.Domain.empty() || spec.LocalPart.empty() || spec.Password.empty()) {
    return base::Errorf("mail: domain, local_part, password required");
  }
  // A password that cannot be hashed, such as one of more than 72 bytes, ends the call before any
  // request.
  auto hash = HashPassword(spec.Password);
  if (!hash) return hash.error();
  return CreateMailboxWithHash(ctx, spec.Domain, spec.LocalPart, *hash, spec.Quota);
}

// For callers that already hold a hash. It goes out as given: its format is not checked here, just
// that it is not empty.
base::Result<void> RemoteMailBackend::CreateMailboxWithHash(const base::Context& ctx, std::string_view domain,
                                                            std::string_view local_part,
                                                            std::string_view password_hash,
                                                            int64_t quota_bytes) {
  if (domain.empty() || local_part.empty() || password_hash.empty()) {
    return base::Errorf("mail: domain, local_part, password_hash required");
  }
  auto body = Body(MailboxCreateBody{.Domain = std::string(domain),
                                     .LocalPart = std::string(local_part),
                                     .PasswordHash = std::string(password_hash),
                                     .QuotaBytes = quota_bytes});
  if (!body) return body.error();
  return Sent(client_->Do(ctx, "POST", "/api/mail/mailboxes", *body));
}

base::Result<std::string> RemoteMailBackend::DKIMPublicKey(const base::Context& /*ctx*/,
                                                           std::string_view /*domain*/) {
  return NodeUnserved("DKIMPublicKey");
}

// An empty domain is an error, but an empty local part succeeds without a request.
// RemoveAccountMail depends on that, or one catch-all row would stop its cleanup.
base::Result<void> RemoteMailBackend::DeleteAlias(const base::Context& ctx, std::string_view domain,
                                                  std::string_view local_part) {
  if (domain.empty()) return base::Errorf("mail: domain required");
  // The node takes no catch-all alias, so none can be there to delete.
  if (local_part.empty()) return {};
  return Sent(client_->Do(
      ctx, "DELETE", "/api/mail/aliases/" + EscapeSegment(domain) + "/" + EscapeSegment(local_part), ""));
}

// The uid has no meaning to a node, and RemoveAccountMail passes 0 for it.
base::Result<void> RemoteMailBackend::DeleteMailbox(const base::Context& ctx, uint32_t /*uid*/,
                                                    std::string_view domain, std::string_view local_part) {
  return Sent(client_->Do(ctx, "DELETE", MailboxPath(domain, local_part), ""));
}

// Reports success rather than an unserved operation, so code that ensures the domain before adding
// a mailbox works with this backend too.
base::Result<void> RemoteMailBackend::EnsureDomain(const base::Context& /*ctx*/, uint32_t /*uid*/,
                                                   std::string_view /*domain*/) {
  return {};  // the node makes a domain's directory with its first mailbox
}

// Prepares the target directory before asking for the tar, so a local directory problem shows up
// without a request. The uid is ignored, and 0 is accepted.
base::Result<void> RemoteMailBackend::ExportMaildir(const base::Context& ctx, uint32_t /*uid*/,
                                                    std::string_view domain, std::string_view local_part,
                                                    const std::string& out_tar) {
  if (domain.empty() || local_part.empty() || out_tar.empty()) {
    return base::Errorf("mail: domain, local_part, out_tar_path required");
  }
  const std::filesystem::path parent = std::filesystem::path(out_tar).parent_path();
  // A bare name such as "out.tar" has no parent and lands in the current directory, where there is
  // nothing to create.
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    // Sets the mode even if the directory was already there, but just on the last directory and
    // not on those above it. Owner and group can enter it, others cannot. Reusing ec lets the
    // check below cover both steps.
    if (!ec) std::filesystem::permissions(parent, std::filesystem::perms(0750), ec);
    if (ec) return base::Errorf("mail: mkdir tar parent: %s", ec.message());
  }
  if (auto got = client_->DownloadFile(ctx, "GET", MailboxPath(domain, local_part) + "/export", out_tar);
      !got) {
    return base::Wrap(got.error(), "mail: download maildir");
  }
  return {};
}

// Uploads the tar as the request's payload, so the account data goes into headers. The hash is
// required here, unlike in the local import, where it stays in the panel's database.
base::Result<void> RemoteMailBackend::ImportMaildir(const base::Context& ctx, const MailboxImportSpec& spec) {
  if (spec.Domain.empty() || spec.LocalPart.empty() || spec.SourceTar.empty()) {
    return base::Errorf("mail: domain, local_part, source_tar required");
  }
  if (spec.PasswordHash.empty()) return base::Errorf("mail: password_hash required for remote import");
  // The quota is written in decimal, so 9 becomes "9", and a quota of 0 is sent as "0" rather than
  // left out.
  const NodeClient::Headers headers{{"X-Mailbox-Password-Hash", spec.PasswordHash},
                                    {"X-Mailbox-Quota-Bytes", std::to_string(spec.QuotaBytes)}};
  if (auto sent = client_->UploadFile(ctx, "POST", MailboxPath(spec.Domain, spec.LocalPart) + "/import",
                                      spec.SourceTar, headers);
      !sent) {
    return base::Wrap(sent.error(), "mail: upload maildir");
  }
  return {};
}

// The one operation here that uses DoLong; the others use Do or a file transfer. The tests check
// for this.
base::Result<void> RemoteMailBackend::InstallRspamd(const base::Context& ctx) {
  return Sent(client_->DoLong(ctx, "POST", "/api/mail/rspamd/install", ""));
}

// RemoveAccountMail does not depend on this; it deletes mailboxes and aliases one by one.
base::Result<void> RemoteMailBackend::RemoveDomain(const base::Context& /*ctx*/,
                                                   std::string_view /*domain*/) {
  return NodeUnserved("RemoveDomain");
}

base::Result<void> RemoteMailBackend::RemoveDomainSpamConfig(const base::Context& /*ctx*/,
                                                             std::string_view /*domain*/) {
  return NodeUnserved("RemoveDomainSpamConfig");
}

// An answer that cannot be parsed is returned as an error, so a caller can tell it apart from a
// valid answer saying "not installed".
base::Result<RspamdStatus> RemoteMailBackend::GetRspamdStatus(const base::Context& ctx) {
  auto answer = client_->Do(ctx, "GET", "/api/mail/rspamd/status", "");
  if (!answer) return answer.error();
  auto status = base::json::Unmarshal<RspamdStatusBody>(*answer);
  if (!status) return status.error();
  return RspamdStatus{.Installed = status->Installed, .Active = status->Active};
}

base::Result<void> RemoteMailBackend::SetDomainSpamLists(const base::Context& ctx, std::string_view domain,
                                                         const std::vector<std::string>& allow,
                                                         const std::vector<std::string>& block) {
  if (domain.empty()) return base::Errorf("mail: domain required");
  // The arguments come as allow, block and the members as block, allow; naming the members keeps
  // the two from being swapped. Both are sent on each call, so a caller changing one list still
  // has to pass the other.
  auto body = Body(SpamListsBody{.Blacklist = block, .Whitelist = allow});
  if (!body) return body.error();
  return Sent(client_->Do(ctx, "PUT", "/api/mail/domains/" + EscapeSegment(domain) + "/spam/lists", *body));
}

base::Result<void> RemoteMailBackend::SetDomainSpamPolicy(const base::Context& ctx, std::string_view domain,
                                                          const SpamPolicy& policy) {
  if (domain.empty()) return base::Errorf("mail: domain required");
  auto body = Body(SpamPolicyBody{
      .Mode = policy.Mode, .ThresholdReject = policy.ThresholdReject, .ThresholdSpam = policy.ThresholdSpam});
  if (!body) return body.error();
  // The path ends in "/spam" for the policy, while the lists use "/spam/lists" below it.
  return Sent(client_->Do(ctx, "PUT", "/api/mail/domains/" + EscapeSegment(domain) + "/spam", *body));
}

// Hashes first, so a password that cannot be hashed leaves the mailbox as it was. The method and
// path are those of SetQuota, and the body alone tells them apart.
base::Result<void> RemoteMailBackend::SetPassword(const base::Context& ctx, std::string_view domain,
                                                  std::string_view local_part, std::string_view password) {
  auto hash = HashPassword(password);
  if (!hash) return hash.error();
  auto body = Body(PasswordBody{.PasswordHash = *hash});
  if (!body) return body.error();
  return Sent(client_->Do(ctx, "PATCH", MailboxPath(domain, local_part), *body));
}

base::Result<void> RemoteMailBackend::SetQuota(const base::Context& ctx, std::string_view domain,
                                               std::string_view local_part, int64_t quota_bytes) {
  auto body = Body(QuotaBody{.QuotaBytes = quota_bytes});
  if (!body) return body.error();
  return Sent(client_->Do(ctx, "PATCH", MailboxPath(domain, local_part), *body));
}

base::Result<UsageInfo> RemoteMailBackend::Usage(const base::Context& /*ctx*/, uint32_t /*uid*/,
                                                 std::string_view /*domain*/,
                                                 std::string_view /*local_part*/) {
  return NodeUnserved("Usage");
}

// Has three outcomes: a backend for the node in force, a null pointer when there is no store or no
// node, and an error when a node exists but cannot be used. Callers must check the pointer as well
// as the result.
base::Result<std::unique_ptr<MailBackend>> Resolve(const base::Context& ctx, const Sources& sources) {
  if (sources.Store == nullptr) return std::unique_ptr<MailBackend>();
  auto node = sources.Store->GetMailNodeInForce(ctx);
  if (!node) {
    // Any other store error has to be passed on. If it were treated as "no node", ActiveOrLocal
    // would work on this host while the mailboxes are on the node.
    if (node.error().Is(store::ErrNotFound)) return std::unique_ptr<MailBackend>();
    return node.error();
  }
  auto token = NodeToken(*node, sources.BackupKey);
  if (!token) return token.error();
  NodeEndpoint endpoint{.BaseURL = node->BaseURL, .Token = *token, .CertFingerprint = node->CertFingerprint};
  // Both conditions are needed: a node without a peer key gets an empty signing key, and the
  // loader is not called for it.
  if (!node->PeerPublicKey.empty() && sources.LoadSigningKey) {
    // A key that cannot be loaded leaves the requests with the bearer token alone.
    if (auto key = sources.LoadSigningKey(); key && !key->empty()) endpoint.SigningKey = std::move(*key);
  }
  // A row with no token is refused here, so it ends as an error and not as "no node".
  auto remote = NewRemote(endpoint, sources.Dial);
  if (!remote) return remote.error();
  return std::unique_ptr<MailBackend>(std::move(*remote));
}

// Deletes an account's mailboxes and then its aliases on the node. The names come from the store,
// whose rows are left alone, so call this while those rows still exist. It stops at the first
// failure, and what was deleted before that stays deleted. Without a node there is nothing to do.
base::Result<void> RemoveAccountMail(const base::Context& ctx, const Sources& sources, int64_t account_id) {
  auto node = Resolve(ctx, sources);
  if (!node) return node.error();
  // A non-null node also proves that sources.Store is set, since Resolve returns null without one;
  // the calls below rely on it. As Resolve runs first, an unusable node is an error even for an
  // account id of 0.
  if (!*node || account_id <= 0) return {};
  auto boxes = sources.Store->ListMailboxes(ctx, account_id);
  if (!boxes) return boxes.error();
  for (const store::Mailbox& box : *boxes) {
    if (auto gone = (*node)->DeleteMailbox(ctx, 0, box.Domain, box.LocalPart); !gone) return gone.error();
  }
  auto domains = sources.Store->ListMailDomains(ctx, account_id);
  if (!domains) return domains.error();
  // Aliases are stored per domain, so they are reached through the account's domains: the id finds
  // the rows, and the name goes into the request.
  for (const store::MailDomain& md : *domains) {
    auto aliases = sources.Store->ListMailAliasesForDomain(ctx, md.ID);
    if (!aliases) return aliases.error();
    for (const store::MailAlias& alias : *aliases) {
      if (auto gone = (*node)->DeleteAlias(ctx, md.Domain, alias.LocalPart); !gone) return gone.error();
    }
  }
  return {};
}

// Picks the node when there is one and the local backend otherwise. The result can still be null,
// when there is neither a node nor an agent.
base::Result<std::unique_ptr<MailBackend>> ActiveOrLocal(const base::Context& ctx, const Sources& sources) {
  auto remote = Resolve(ctx, sources);
  // An unusable node must end the call here. Falling through to the local backend would act on the
  // wrong host.
  if (!remote) return base::Wrap(remote.error(), "mail node in force");
  if (*remote) return std::move(*remote);
  if (sources.Agent == nullptr) return std::unique_ptr<MailBackend>();
  // The store pointer may be null at this point, because Resolve reports a missing store as "no
  // node".
  return std::unique_ptr<MailBackend>(std::make_unique<LocalMailBackend>(sources.Store, *sources.Agent));
}

}  // namespace vestrion::mailbackend
