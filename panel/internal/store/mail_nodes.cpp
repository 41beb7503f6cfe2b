// Pairings with dedicated mail nodes. The one-active-node rule lives in the pairing
// handler; the table keeps earlier pairings for the record.
#include "panel/internal/store/ops.h"
#include "panel/internal/store/sqlite.h"
#include "panel/internal/store/store.h"

namespace vestrion::store {
namespace {

constexpr std::string_view kSelectMailNodes =
    "SELECT id, label, base_url, cert_fingerprint, token, peer_public_key, state, last_seen, created_at, "
    "updated_at FROM mail_nodes ";

base::Result<MailNode> ScanMailNode(const sqlite::Stmt& row) {
  MailNode n;
  n.ID = row.Int64(0);
  n.Label = row.Text(1);
  n.BaseURL = row.Text(2);
  n.CertFingerprint = row.Text(3);
  n.Token = row.Text(4);
  n.PeerPublicKey = row.Text(5);
  n.State = row.Text(6);
  n.LastSeen = row.Text(7);
  auto created = row.Time(8);
  if (!created) return created.error();
  n.CreatedAt = *created;
  auto updated = row.Time(9);
  if (!updated) return updated.error();
  n.UpdatedAt = *updated;
  return n;
}

std::string SelectMailNodes(std::string_view rest) {
  return std::string(kSelectMailNodes).append(rest);
}

}  // namespace

base::Result<int64_t> Store::CreateMailNode(const base::Context& ctx, const NewMailNode& node) {
  const std::string now = NowText();
  auto id =
      db_->Insert(ctx,
                  "INSERT INTO mail_nodes (label, base_url, cert_fingerprint, token, peer_public_key, state, "
                  "last_seen, created_at, updated_at) VALUES (?, ?, ?, ?, ?, 'active', '', ?, ?)",
                  node.Label, node.BaseURL, node.CertFingerprint, node.Token, node.PeerPublicKey, now, now);
  if (!id) return base::Wrap(id.error(), "store: create mail node");
  return *id;
}

base::Result<MailNode> Store::GetActiveMailNode(const base::Context& ctx) {
  return db_->QueryRow(ctx, ScanMailNode, SelectMailNodes("WHERE state = 'active' ORDER BY id DESC LIMIT 1"));
}

base::Result<MailNode> Store::GetMailNode(const base::Context& ctx, int64_t id) {
  return db_->QueryRow(ctx, ScanMailNode, SelectMailNodes("WHERE id = ?"), id);
}

base::Result<std::vector<MailNode>> Store::ListMailNodes(const base::Context& ctx) {
  auto rows = db_->Query(ctx, SelectMailNodes("ORDER BY id DESC"));
  if (!rows) return base::Wrap(rows.error(), "store: list mail_nodes");
  return rows->All(ScanMailNode);
}

base::Result<void> Store::SetMailNodeState(const base::Context& ctx, int64_t id, std::string_view state) {
  return ExecOne(*db_, ctx, "set mail node state",
                 "UPDATE mail_nodes SET state = ?, updated_at = ? WHERE id = ?", state, NowText(), id);
}

base::Result<void> Store::TouchMailNodeLastSeen(const base::Context& ctx, int64_t id) {
  auto n = db_->Exec(ctx, "UPDATE mail_nodes SET last_seen = ? WHERE id = ?", NowText(), id);
  if (!n) return n.error();
  return {};
}

}  // namespace vestrion::store
