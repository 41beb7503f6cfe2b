// TLS certificate records and outstanding certificate requests, one of each per domain.
#include <string>

#include "panel/internal/store/ops.h"
#include "panel/internal/store/sqlite.h"
#include "panel/internal/store/store.h"

namespace vestrion::store {
namespace {

std::string SelectCertificates(std::string_view where) {
  return std::string(
             "SELECT id, domain_id, status, issuer, not_before, not_after, auto_renew, last_issue_err, "
             "cert_path, "
             "key_path, created_at, updated_at FROM ssl_certificates ")
      .append(where);
}

base::Result<types::SSLCertificate> ScanCertificate(const sqlite::Stmt& row) {
  types::SSLCertificate c;
  c.ID = row.Int64(0);
  c.DomainID = row.Int64(1);
  c.Status = types::SSLStatus(row.Text(2));
  c.Issuer = row.Text(3);
  auto not_before = row.Time(4);
  if (!not_before) return not_before.error();
  c.NotBefore = *not_before;
  auto not_after = row.Time(5);
  if (!not_after) return not_after.error();
  c.NotAfter = *not_after;
  c.AutoRenew = row.Bool(6);
  c.LastIssueErr = row.Text(7);
  c.CertPath = row.Text(8);
  c.KeyPath = row.Text(9);
  auto created = row.Time(10);
  if (!created) return created.error();
  c.CreatedAt = *created;
  auto updated = row.Time(11);
  if (!updated) return updated.error();
  c.UpdatedAt = *updated;
  return c;
}

base::Result<SSLPendingCSR> ScanPendingCSR(const sqlite::Stmt& row) {
  SSLPendingCSR csr;
  csr.ID = row.Int64(0);
  csr.DomainID = row.Int64(1);
  csr.KeyPEM = row.Text(2);
  csr.CSRPEM = row.Text(3);
  csr.KeyType = row.Text(4);
  csr.SubjectCN = row.Text(5);
  csr.SubjectSANs = row.Text(6);
  csr.SubjectOrg = row.Text(7);
  csr.SubjectOU = row.Text(8);
  csr.SubjectCountry = row.Text(9);
  csr.SubjectState = row.Text(10);
  csr.SubjectCity = row.Text(11);
  auto created = row.Time(12);
  if (!created) return created.error();
  csr.CreatedAt = *created;
  return csr;
}

}  // namespace

base::Result<int64_t> Store::EnsureSSLCertificate(const base::Context& ctx, int64_t domain_id) {
  const std::string now = NowText();
  auto n = db_->Exec(
      ctx,
      "INSERT INTO ssl_certificates (domain_id, status, created_at, updated_at) VALUES (?, 'none', ?, ?) "
      "ON CONFLICT(domain_id) DO NOTHING",
      domain_id, now, now);
  if (!n) return base::Wrap(n.error(), "store: ensure ssl cert");
  return db_->QueryRow(
      ctx, [](const sqlite::Stmt& row) -> base::Result<int64_t> { return row.Int64(0); },
      "SELECT id FROM ssl_certificates WHERE domain_id = ?", domain_id);
}

base::Result<types::SSLCertificate> Store::GetSSLCertificate(const base::Context& ctx, int64_t domain_id) {
  return db_->QueryRow(ctx, ScanCertificate, SelectCertificates("WHERE domain_id = ?"), domain_id);
}

base::Result<void> Store::SetSSLStatus(const base::Context& ctx, int64_t domain_id,
                                       const types::SSLStatus& status) {
  if (!types::Valid(status)) return base::Errorf("store: invalid ssl status %q", status.str());
  return ExecOne(*db_, ctx, "set ssl status",
                 "UPDATE ssl_certificates SET status = ?, updated_at = ? WHERE domain_id = ?", status,
                 NowText(), domain_id);
}

base::Result<void> Store::SetSSLIssued(const base::Context& ctx, int64_t domain_id,
                                       const IssuedCertificate& cert) {
  return ExecOne(*db_, ctx, "set ssl issued",
                 "UPDATE ssl_certificates SET status = 'issued', issuer = ?, not_before = ?, not_after = ?, "
                 "cert_path = ?, key_path = ?, last_issue_err = '', updated_at = ? WHERE domain_id = ?",
                 cert.Issuer, cert.NotBefore, cert.NotAfter, cert.CertPath, cert.KeyPath, NowText(),
                 domain_id);
}

base::Result<void> Store::SetSSLFailed(const base::Context& ctx, int64_t domain_id,
                                       std::string_view error_text) {
  return ExecOne(
      *db_, ctx, "set ssl failed",
      "UPDATE ssl_certificates SET status = 'failed', last_issue_err = ?, updated_at = ? WHERE domain_id = ?",
      error_text, NowText(), domain_id);
}

base::Result<void> Store::SetSSLIssuedFromExternal(const base::Context& ctx, int64_t domain_id,
                                                   const IssuedCertificate& cert) {
  auto n = db_->Exec(
      ctx,
      "UPDATE ssl_certificates SET status = 'issued', issuer = ?, not_before = ?, not_after = ?, "
      "cert_path = ?, key_path = ?, auto_renew = 0, last_issue_err = '', updated_at = ? "
      "WHERE domain_id = ?",
      cert.Issuer, cert.NotBefore, cert.NotAfter, cert.CertPath, cert.KeyPath, NowText(), domain_id);
  if (!n) return n.error();
  // An upload that recorded nothing must not pass for a recorded one.
  if (*n == 0) return ErrNotFound;
  return {};
}

base::Result<std::vector<types::SSLCertificate>> Store::ListSSLDueForRenewal(const base::Context& ctx,
                                                                             base::Time cutoff) {
  // Time texts of one form compare like the times they stand for.
  auto rows = db_->Query(ctx,
                         SelectCertificates("WHERE status = 'issued' AND auto_renew = 1 AND not_after != '' "
                                            "AND not_after < ?"),
                         cutoff);
  if (!rows) return base::Wrap(rows.error(), "store: list ssl due");
  return rows->All(ScanCertificate);
}

base::Result<void> Store::UpsertSSLPendingCSR(const base::Context& ctx, const SSLPendingCSR& csr) {
  auto n = db_->Exec(
      ctx,
      "INSERT INTO ssl_pending_csrs (domain_id, key_pem, csr_pem, key_type, subject_cn, subject_sans, "
      "subject_org, subject_ou, subject_country, subject_state, subject_city, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(domain_id) DO UPDATE SET key_pem = excluded.key_pem, csr_pem = excluded.csr_pem, "
      "key_type = excluded.key_type, subject_cn = excluded.subject_cn, "
      "subject_sans = excluded.subject_sans, subject_org = excluded.subject_org, "
      "subject_ou = excluded.subject_ou, subject_country = excluded.subject_country, "
      "subject_state = excluded.subject_state, subject_city = excluded.subject_city, "
      "created_at = excluded.created_at",
      csr.DomainID, csr.KeyPEM, csr.CSRPEM, csr.KeyType, csr.SubjectCN, csr.SubjectSANs, csr.SubjectOrg,
      csr.SubjectOU, csr.SubjectCountry, csr.SubjectState, csr.SubjectCity, NowText());
  if (!n) return n.error();
  return {};
}

base::Result<SSLPendingCSR> Store::GetSSLPendingCSR(const base::Context& ctx, int64_t domain_id) {
  return db_->QueryRow(
      ctx, ScanPendingCSR,
      "SELECT id, domain_id, key_pem, csr_pem, key_type, subject_cn, subject_sans, subject_org, "
      "subject_ou, subject_country, subject_state, subject_city, created_at "
      "FROM ssl_pending_csrs WHERE domain_id = ?",
      domain_id);
}

base::Result<void> Store::DeleteSSLPendingCSR(const base::Context& ctx, int64_t domain_id) {
  auto n = db_->Exec(ctx, "DELETE FROM ssl_pending_csrs WHERE domain_id = ?", domain_id);
  if (!n) return n.error();
  return {};
}

}  // namespace vestrion::store
