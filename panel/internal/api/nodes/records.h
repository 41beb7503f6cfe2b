// The JSON bodies and answers of the mail-node routes, and what the panel reads of the node.
#pragma once

#include <cstdint>
#include <string>

#include "panel/internal/store/mail.h"
#include "pkg/base/json.h"
#include "pkg/tsgen/tsgen.h"

namespace vestrion::api::nodes {

struct PairNodeBody {
  std::string Label;
  std::string BaseURL;
  std::string PIN;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("label", &PairNodeBody::Label), Field("base_url", &PairNodeBody::BaseURL),
                              Field("pin", &PairNodeBody::PIN));
  }
};

// PairNodeResponse is the new node and, when it replaced a failed one (ReplacedNodeID not
// 0), how many of the mailboxes and aliases the panel holds were made on it.
struct PairNodeResponse {
  store::MailNode Node;
  int64_t ReplacedNodeID = 0;
  int64_t MailboxesRecreated = 0;
  int64_t MailboxesFailed = 0;
  int64_t AliasesRecreated = 0;
  int64_t AliasesFailed = 0;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("node", &PairNodeResponse::Node),
                              Field("replaced_node_id", &PairNodeResponse::ReplacedNodeID),
                              Field("mailboxes_recreated", &PairNodeResponse::MailboxesRecreated),
                              Field("mailboxes_failed", &PairNodeResponse::MailboxesFailed),
                              Field("aliases_recreated", &PairNodeResponse::AliasesRecreated),
                              Field("aliases_failed", &PairNodeResponse::AliasesFailed));
  }
};

// NodeStatus is what a probe passes on of the node's status answer; the UI reads these.
struct NodeStatus {
  bool Installed = false;
  bool PostfixActive = false;
  bool DovecotActive = false;
  std::string Fingerprint;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(
        Field("installed", &NodeStatus::Installed), Field("postfix_active", &NodeStatus::PostfixActive),
        Field("dovecot_active", &NodeStatus::DovecotActive), Field("fingerprint", &NodeStatus::Fingerprint));
  }
};

// The node's side of the first contact and of the pairing.
struct NodeInfo {
  std::string Fingerprint;
  bool Paired = false;
  std::string PublicKey;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("fingerprint", &NodeInfo::Fingerprint),
                              Field("paired", &NodeInfo::Paired), Field("public_key", &NodeInfo::PublicKey));
  }
};

struct PairRequest {
  std::string PIN;
  std::string PublicKey;  // empty: left out
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("pin", &PairRequest::PIN),
                              Field("public_key", &PairRequest::PublicKey, base::json::kOmitEmpty));
  }
};

struct PairAnswer {
  std::string Token;
  std::string Fingerprint;
  std::string PublicKey;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("token", &PairAnswer::Token),
                              Field("fingerprint", &PairAnswer::Fingerprint),
                              Field("public_key", &PairAnswer::PublicKey));
  }
};

// UIRecords lists the records above that the web UI reads or sends, under its names for them.
inline void UIRecords(tsgen::Module& m) {
  m.Interface<store::MailNode>("MailNode")
      .Interface<PairNodeBody>("PairNodeBody")
      .Interface<PairNodeResponse>("PairNodeResponse")
      .Interface<NodeStatus>("NodeStatus");
}

}  // namespace vestrion::api::nodes
