// Pairings with dedicated mail nodes. The one-active-node rule lives in the pairing
// handler; the table keeps earlier pairings for the record.
#include "panel/internal/store/mail.h"
#include "panel/internal/store/ops.h"
#include "panel/internal/store/sqlite.h"

namespace vestrion::store {
namespace {

// The same list builds the SELECT text and is handed to QueryRow or All to read the rows, so a
// field added here is both fetched and decoded. The INSERT in CreateMailNode spells out its own
// columns and needs a separate edit.
constexpr auto kMailNodeColumns = [] {
  using N = MailNode;
  return ColumnsOf<N>(Col("id", &N::ID), Col("label", &N::Label), Col("base_url", &N::BaseURL),
                      Col("cert_fingerprint", &N::CertFingerprint), Col("token", &N::Token),
                      Col("token_enc", &N::TokenEnc), Col("peer_public_key", &N::PeerPublicKey),
                      Col("state", &N::State), Col("last_seen", &N::LastSeen),
                      Col("created_at", &N::CreatedAt), Col("updated_at", &N::UpdatedAt));
}();

// rest is appended as it stands, so values belong in placeholders such as the one in GetMailNode.
std::string SelectMailNodes(std::string_view rest) {
  return "SELECT " + kMailNodeColumns.Select() + " FROM mail_nodes " + std::string(rest);
}

}  // namespace

base::Result<int64_t> MailRepo::CreateMailNode(const base::Context& ctx, const NewMailNode& node) {
  // Read once so that created_at and updated_at are equal on a new row.
  const std::string now = NowText();
  // The row starts as active with an empty last_seen. Earlier active rows stay as they are, so
  // several can be active at once.
  auto id = db_->Insert(
      ctx,
      "INSERT INTO mail_nodes (label, base_url, cert_fingerprint, token, token_enc, peer_public_key, "
      "state, last_seen, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, 'active', '', ?, ?)",
      node.Label, node.BaseURL, node.CertFingerprint, node.Token, node.TokenEnc, node.PeerPublicKey, now,
      now);
  if (!id) return base::Wrap(id.error(), "store: create mail node");
  return *id;
}

base::Result<MailNode> MailRepo::GetActiveMailNode(const base::Context& ctx) {
  return db_->QueryRow(ctx, kMailNodeColumns,
                       SelectMailNodes("WHERE state = 'active' ORDER BY id DESC LIMIT 1"));
}

// With node 1 active and node 2 failed this returns node 2, while GetActiveMailNode skips it and
// returns node 1.
base::Result<MailNode> MailRepo::GetMailNodeInForce(const base::Context& ctx) {
  return db_->QueryRow(ctx, kMailNodeColumns,
                       SelectMailNodes("WHERE state IN ('active', 'failed') ORDER BY id DESC LIMIT 1"));
}

base::Result<MailNode> MailRepo::GetMailNode(const base::Context& ctx, int64_t id) {
  return db_->QueryRow(ctx, kMailNodeColumns, SelectMailNodes("WHERE id = ?"), id);
}

base::Result<std::vector<MailNode>> MailRepo::ListMailNodes(const base::Context& ctx) {
  auto rows = db_->Query(ctx, SelectMailNodes("ORDER BY id DESC"));
  if (!rows) return base::Wrap(rows.error(), "store: list mail_nodes");
  return rows->All(kMailNodeColumns);
}

// A missing id gives ErrNotFound. The state is not checked here: the table's CHECK constraint
// turns down unknown values.
base::Result<void> MailRepo::SetMailNodeState(const base::Context& ctx, int64_t id, std::string_view state) {
  return ExecOne(*db_, ctx, "set mail node state",
                 "UPDATE mail_nodes SET state = ?, updated_at = ? WHERE id = ?", state, NowText(), id);
}

base::Result<void> MailRepo::TouchMailNodeLastSeen(const base::Context& ctx, int64_t id) {
  // The row count in n is not examined, so an unknown id succeeds; updated_at is left alone.
  auto n = db_->Exec(ctx, "UPDATE mail_nodes SET last_seen = ? WHERE id = ?", NowText(), id);
  if (!n) return n.error();
  return {};
}

}  // namespace vestrion::store
