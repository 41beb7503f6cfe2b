// Pairing with a dedicated mail node. The first contact learns the node's certificate
// fingerprint without checking it; from then on only that certificate is accepted, and the
// node's token is kept sealed with the panel's backup key.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "panel/internal/api/core/json.h"
#include "panel/internal/api/core/scope.h"
#include "panel/internal/api/dns/build.h"
#include "panel/internal/api/nodes/records.h"
#include "panel/internal/api/nodes/routes.h"
#include "panel/internal/auth/auth.h"
#include "panel/internal/services/mailbackend/mailbackend.h"
#include "panel/internal/store/repos.h"
#include "panel/internal/store/settings.h"
#include "pkg/base/format.h"
#include "pkg/base/json_codec.h"
#include "pkg/base/strings.h"
#include "pkg/nodeauth/client.h"
#include "pkg/nodeauth/nodeauth.h"

namespace vestrion::api::nodes {
namespace {

using handler::Answer;
using std::chrono::seconds;

// How long the first contact may take, and what the pairing's request window allows beside
// its node requests: the store's work and the answer.
constexpr auto kInfoTimeout = seconds(10);
constexpr auto kPairSlack = seconds(30);

struct NodeRoutes {
  store::MailRepo& Mail;
  store::SettingsRepo& Audit;
  std::string SigningKey;  // the panel's 64-byte Ed25519 key; empty: unsigned requests
  std::string SigningPub;  // its 32-byte public key
  const backupkey::Material* BackupKey = nullptr;
  mailbackend::NodeDialer Dial;
  // One pairing at a time, so that two cannot both find no node in force.
  std::shared_ptr<std::mutex> Pairing = std::make_shared<std::mutex>();
  platformnames::Source PlatformNames;  // the names in force
  platformnames::Holds Holds;           // what accounts hold of a node's host name
};

std::string NodeTarget(int64_t id) {
  return "node:" + std::to_string(id);
}

base::Error NodeNotFound(const base::Error& err) {
  return handler::NotFoundAs(err, "mail node not found");
}

// SigningKeyFor is the panel's key for a node that was paired with a public key.
base::Bytes SigningKeyFor(const NodeRoutes& d, const store::MailNode& node) {
  if (node.PeerPublicKey.empty() || d.SigningKey.empty()) return {};
  return base::Bytes(d.SigningKey.begin(), d.SigningKey.end());
}

base::Result<NodeInfo> ProbeNodeInfo(const base::Context& ctx, const std::string& base_url) {
  nodeauth::Client client = nodeauth::New(base_url, "", "");
  client.HTTP = nodeauth::UnverifiedDialer(kInfoTimeout);
  return client.DoJSON<NodeInfo, NodeInfo>(ctx, "GET", "/api/node/info", std::nullopt);
}

base::Result<Answer> ListNodes(const NodeRoutes& d, httpserver::Request& r) {
  auto rows = d.Mail.ListMailNodes(r.Context());
  if (!rows) return handler::Relabel(rows.error(), 500, "internal");
  return handler::JSON(200, *rows);
}

// PairNodeBody in the form the checks read: trimmed, the label defaulted.
base::Result<PairNodeBody> PairInput(httpserver::Request& r) {
  auto body = DecodeJSON<PairNodeBody>(r);
  if (!body) return body.error();
  std::string_view url = base::Trim(body->BaseURL);
  while (url.ends_with('/')) url.remove_suffix(1);
  body->BaseURL = std::string(url);
  body->PIN = std::string(base::Trim(body->PIN));
  body->Label = std::string(base::Trim(body->Label));
  if (body->BaseURL.empty() || body->PIN.empty()) {
    return handler::APIError(400, "bad_request", "base_url and pin required");
  }
  if (body->Label.empty()) body->Label = body->BaseURL;
  if (!body->BaseURL.starts_with("https://")) {
    return handler::APIError(400, "bad_request", "base_url must use https://");
  }
  return body;
}

// ReadyToPair refuses while an active node serves the mailboxes, or while this host keeps
// mailboxes. A failed node in force may be replaced: the answer is that node, whose
// mailboxes the panel's rows still describe and the new node takes.
base::Result<std::optional<store::MailNode>> ReadyToPair(const NodeRoutes& d, const base::Context& ctx) {
  auto node = d.Mail.GetMailNodeInForce(ctx);
  if (!node && !node.error().Is(store::ErrNotFound)) return handler::Relabel(node.error(), 500, "internal");
  auto active = d.Mail.GetActiveMailNode(ctx);
  if (active) {
    return handler::APIError(409, "node_exists", "another mail node is already paired; unpair it first");
  }
  if (!active.error().Is(store::ErrNotFound)) return handler::Relabel(active.error(), 500, "internal");
  if (node) return std::optional<store::MailNode>(std::move(*node));
  if (auto boxes = d.Mail.ListMailboxes(ctx, 0); boxes && !boxes->empty()) {
    return handler::APIError(409, "local_mailboxes_exist",
                             "delete local mailboxes before switching to a remote mail node");
  }
  return std::optional<store::MailNode>();
}

// Handshake learns the node's fingerprint, then pairs over a connection pinned to it.
base::Result<PairAnswer> Handshake(const NodeRoutes& d, const base::Context& ctx, const PairNodeBody& body) {
  auto info = ProbeNodeInfo(ctx, body.BaseURL);
  if (!info) return handler::APIError(502, "unreachable", info.error().Message());
  const nodeauth::Client client = nodeauth::New(body.BaseURL, "", info->Fingerprint);
  const PairRequest req{.PIN = body.PIN,
                        .PublicKey = d.SigningPub.empty() ? "" : base::Base64Encode(d.SigningPub)};
  auto answer = client.DoJSON<PairAnswer, PairRequest>(ctx, "POST", "/api/node/pair", req);
  if (!answer) return handler::APIError(401, "pair_failed", answer.error().Message());
  if (answer->Token.empty() || base::AsciiLower(answer->Fingerprint) != base::AsciiLower(info->Fingerprint)) {
    return handler::APIError(502, "pair_failed", "mail node returned empty token or fingerprint mismatch");
  }
  if (!answer->PublicKey.empty()) {
    if (auto key = nodeauth::DecodePublicKey(answer->PublicKey); !key) {
      return handler::APIError(502, "pair_failed",
                               "mail node returned malformed public_key: " + key.error().Message());
    }
  }
  return answer;
}

// BootstrapSpam pushes every mail domain's spam policy and sender lists to the new node;
// each outcome goes to the audit log, none fails the pairing.
void BootstrapSpam(const NodeRoutes& d, httpserver::Request& r, mailbackend::MailBackend& node, int64_t id) {
  const base::Context& ctx = r.Context();
  auto domains = d.Mail.ListMailDomains(ctx, 0);
  if (!domains) {
    Audit(d.Audit, r, "mail.node_spam_sync", NodeTarget(id), "error",
          "list domains: " + domains.error().Message());
    return;
  }
  for (const store::MailDomain& md : *domains) {
    if (auto policy = d.Mail.GetSpamConfig(ctx, md.ID)) {
      (void)node.SetDomainSpamPolicy(ctx, md.Domain,
                                     mailbackend::SpamPolicy{.Mode = policy->Mode,
                                                             .ThresholdSpam = policy->ThresholdSpam,
                                                             .ThresholdReject = policy->ThresholdReject});
    }
    auto entries = d.Mail.ListSpamListEntries(ctx, md.ID);
    if (!entries) continue;
    std::vector<std::string> allow;
    std::vector<std::string> block;
    for (const store::SpamListEntry& e : *entries) {
      if (e.Kind == "whitelist") allow.push_back(e.Pattern);
      if (e.Kind == "blacklist") block.push_back(e.Pattern);
    }
    auto pushed = node.SetDomainSpamLists(ctx, md.Domain, allow, block);
    Audit(d.Audit, r, "mail.node_spam_sync", "domain:" + std::to_string(md.ID), pushed ? "ok" : "error",
          pushed ? md.Domain : pushed.error().Message());
  }
}

// NodeRequestsToRestock is how many node requests Restock sends: one per mailbox and alias.
int64_t NodeRequestsToRestock(const NodeRoutes& d, const base::Context& ctx) {
  int64_t n = 0;
  if (auto boxes = d.Mail.ListMailboxes(ctx, 0)) n += static_cast<int64_t>(boxes->size());
  if (auto domains = d.Mail.ListMailDomains(ctx, 0)) {
    for (const store::MailDomain& md : *domains) {
      if (auto aliases = d.Mail.ListMailAliasesForDomain(ctx, md.ID))
        n += static_cast<int64_t>(aliases->size());
    }
  }
  return n;
}

// Restock makes the mailboxes and aliases the panel holds on the node that replaces a failed
// one, mailboxes with their stored password hashes. Their mail stays on the failed node. Each
// failure is counted and the first one audited; none fails the pairing.
void Restock(const NodeRoutes& d, httpserver::Request& r, mailbackend::RemoteMailBackend& node, int64_t id,
             PairNodeResponse& out) {
  const base::Context& ctx = r.Context();
  std::string first_error;
  const auto failed = [&](int64_t& count, const std::string& what, const base::Error& err) {
    ++count;
    if (first_error.empty()) first_error = what + ": " + err.Message();
  };
  if (auto boxes = d.Mail.ListMailboxes(ctx, 0); boxes) {
    for (const store::Mailbox& box : *boxes) {
      auto hash = d.Mail.GetMailboxPasswordHash(ctx, box.ID);
      auto made = hash ? node.CreateMailboxWithHash(ctx, box.Domain, box.LocalPart, *hash, box.QuotaBytes)
                       : base::Result<void>(hash.error());
      if (made) {
        ++out.MailboxesRecreated;
      } else {
        failed(out.MailboxesFailed, box.Address, made.error());
      }
    }
  } else {
    failed(out.MailboxesFailed, "list mailboxes", boxes.error());
  }
  if (auto domains = d.Mail.ListMailDomains(ctx, 0); domains) {
    for (const store::MailDomain& md : *domains) {
      auto aliases = d.Mail.ListMailAliasesForDomain(ctx, md.ID);
      if (!aliases) {
        failed(out.AliasesFailed, "list aliases of " + md.Domain, aliases.error());
        continue;
      }
      for (const store::MailAlias& alias : *aliases) {
        if (auto made = node.CreateAlias(ctx, md.Domain, alias.LocalPart, alias.Target); made) {
          ++out.AliasesRecreated;
        } else {
          failed(out.AliasesFailed, alias.LocalPart + "@" + md.Domain, made.error());
        }
      }
    }
  } else {
    failed(out.AliasesFailed, "list mail domains", domains.error());
  }
  const std::string counts = base::Format(
      "replaced node:%d; mailboxes %d made, %d failed; aliases %d made, %d failed", out.ReplacedNodeID,
      out.MailboxesRecreated, out.MailboxesFailed, out.AliasesRecreated, out.AliasesFailed);
  Audit(d.Audit, r, "mail.node_restock", NodeTarget(id), first_error.empty() ? "ok" : "error",
        first_error.empty() ? counts : counts + "; " + first_error);
}

// Remote is the backend of a freshly stored node, signed when both sides hold keys.
base::Result<std::unique_ptr<mailbackend::RemoteMailBackend>> Remote(const NodeRoutes& d,
                                                                     const store::MailNode& node,
                                                                     const std::string& token) {
  const base::Bytes key = SigningKeyFor(d, node);
  return mailbackend::NewRemote(mailbackend::NodeEndpoint{.BaseURL = node.BaseURL,
                                                          .Token = token,
                                                          .CertFingerprint = node.CertFingerprint,
                                                          .SigningKey = std::string(base::AsText(key))},
                                d.Dial);
}

base::Result<Answer> PairNode(const NodeRoutes& d, httpserver::Request& r) {
  auto body = PairInput(r);
  if (!body) return body.error();
  // Every mail domain's SPF names the node: an account holding its name would answer for it.
  const std::string host = mailbackend::NodeHost(body->BaseURL);
  if (auto free = dns::CheckNotHeld(r.Context(), d.PlatformNames, d.Holds, std::span(&host, 1),
                                    platformnames::Role::kMailNode);
      !free) {
    return free.error();
  }
  // The token may be kept only sealed: without the backup key there is nowhere safe for it.
  if (d.BackupKey == nullptr) {
    return handler::APIError(503, "backup_key_unavailable",
                             "the panel's backup key is not loaded; mail nodes cannot be paired");
  }
  // The first contact and the pairing request, each within its own limit.
  r.ExtendDeadlines(kInfoTimeout + nodeauth::kRequestTimeout + kPairSlack);
  const std::lock_guard serial(*d.Pairing);
  const base::Context& ctx = r.Context();
  auto replaced = ReadyToPair(d, ctx);
  if (!replaced) return replaced.error();
  auto answer = Handshake(d, ctx, *body);
  if (!answer) return answer.error();

  auto sealed = mailbackend::SealNodeToken(answer->Token, *d.BackupKey);
  if (!sealed) return handler::Relabel(sealed.error(), 500, "internal");
  auto id = d.Mail.CreateMailNode(ctx, store::NewMailNode{.Label = body->Label,
                                                          .BaseURL = body->BaseURL,
                                                          .CertFingerprint = answer->Fingerprint,
                                                          .TokenEnc = *sealed,
                                                          .PeerPublicKey = answer->PublicKey});
  if (!id) return handler::Relabel(id.error(), 500, "internal");
  (void)d.Mail.TouchMailNodeLastSeen(ctx, *id);
  auto node = d.Mail.GetMailNode(ctx, *id);
  if (!node) return handler::Relabel(node.error(), 500, "internal");

  PairNodeResponse out;
  if (*replaced) {
    // The failed node is out of service for good: a later probe that reaches it leaves it so.
    out.ReplacedNodeID = (*replaced)->ID;
    if (auto set = d.Mail.SetMailNodeState(ctx, out.ReplacedNodeID, "unpaired"); set) {
      Audit(d.Audit, r, "mail.node_unpair", NodeTarget(out.ReplacedNodeID), "ok",
            (*replaced)->BaseURL + " replaced by " + NodeTarget(*id));
    }
  }
  auto remote = Remote(d, *node, answer->Token);
  if (remote) {
    auto domains = d.Mail.ListMailDomains(ctx, 0);
    int64_t requests = 2 * static_cast<int64_t>(domains ? domains->size() : 0);
    if (*replaced) requests += NodeRequestsToRestock(d, ctx);
    // Node requests one after another: the window grows to hold them.
    r.ExtendDeadlines(requests * nodeauth::kRequestTimeout + kPairSlack);
    if (*replaced) Restock(d, r, **remote, *id, out);
    BootstrapSpam(d, r, **remote, *id);
  } else if (*replaced) {
    Audit(d.Audit, r, "mail.node_restock", NodeTarget(*id), "error", remote.error().Message());
  }
  Audit(d.Audit, r, "mail.node_pair", NodeTarget(*id), "ok", node->BaseURL);
  out.Node = std::move(*node);
  return handler::JSON(200, out);
}

base::Result<store::MailNode> NodeOf(const NodeRoutes& d, httpserver::Request& r) {
  const auto id = PathID(r);
  if (!id) return id.error();
  auto node = d.Mail.GetMailNode(r.Context(), *id);
  if (!node) {
    if (node.error().Is(store::ErrNotFound)) return NodeNotFound(node.error());
    return handler::Relabel(node.error(), 500, "internal");
  }
  return node;
}

base::Result<Answer> UnpairNode(const NodeRoutes& d, httpserver::Request& r) {
  auto node = NodeOf(d, r);
  if (!node) return node.error();
  auto boxes = d.Mail.ListMailboxes(r.Context(), 0);
  if (!boxes) return handler::Relabel(boxes.error(), 500, "internal");
  if (!boxes->empty()) {
    return handler::APIError(409, "mailboxes_exist",
                             "delete all mailboxes (they live on the mail node) before unpairing");
  }
  if (auto set = d.Mail.SetMailNodeState(r.Context(), node->ID, "unpaired"); !set) {
    return handler::Relabel(set.error(), 500, "internal");
  }
  Audit(d.Audit, r, "mail.node_unpair", NodeTarget(node->ID), "ok", node->BaseURL);
  return handler::NoContent();
}

base::Result<std::string> FetchStatus(const NodeRoutes& d, const base::Context& ctx,
                                      const store::MailNode& node) {
  auto token = mailbackend::NodeToken(node, d.BackupKey);
  if (!token) return token.error();
  nodeauth::Client client = nodeauth::New(node.BaseURL, *token, node.CertFingerprint);
  client.SigningKey = SigningKeyFor(d, node);
  auto text = client.Do(ctx, "GET", "/api/node/status", std::nullopt);
  if (!text) return text.error();
  if (auto object = base::json::Unmarshal<std::map<std::string, base::json::RawJson>>(*text); !object) {
    return base::Errorf("nodeauth: decode: %w", object.error());
  }
  return text;
}

base::Result<Answer> ProbeNode(const NodeRoutes& d, httpserver::Request& r) {
  auto node = NodeOf(d, r);
  if (!node) return node.error();
  const base::Context& ctx = r.Context();
  auto status = FetchStatus(d, ctx, *node);
  if (!status) {
    (void)d.Mail.SetMailNodeState(ctx, node->ID, "failed");
    return handler::APIError(502, "unreachable", status.error().Message());
  }
  (void)d.Mail.TouchMailNodeLastSeen(ctx, node->ID);
  if (node->State == "failed") (void)d.Mail.SetMailNodeState(ctx, node->ID, "active");
  return Answer::Encoded(200, std::make_shared<const std::string>(std::move(*status)));
}

}  // namespace

void Register(httpserver::ServeMux& mux, auth::Service& guards, const Deps& deps) {
  const NodeRoutes d{.Mail = deps.Repos.Mail,
                     .Audit = deps.Repos.Settings,
                     .SigningKey = deps.NodeSigningKey,
                     .SigningPub = deps.NodeSigningPub,
                     .BackupKey = deps.BackupKey,
                     .Dial = deps.MailNodeDial,
                     .PlatformNames = dns::PlatformNamesOf(deps),
                     .Holds = platformnames::Holds(deps.Repos.Domains, deps.Repos.DNS, deps.Repos.Accounts)};
  using Fn = handler::Func<NodeRoutes>;
  const auto admin = [&](Fn fn) {
    return guards.RequireSession(guards.RequireRole(types::kRoleAdmin, handler::Serve(d, fn)));
  };
  mux.Handle("GET /api/nodes", admin(ListNodes));
  mux.Handle("POST /api/nodes/pair", admin(PairNode));
  mux.Handle("POST /api/nodes/{id}/unpair", admin(UnpairNode));
  mux.Handle("POST /api/nodes/{id}/probe", admin(ProbeNode));
}

}  // namespace vestrion::api::nodes
