// TLS certificate records and outstanding certificate requests, one of each per domain.
#include "panel/internal/store/certificates.h"

#include <string>

#include "panel/internal/store/ops.h"
#include "panel/internal/store/sqlite.h"

namespace vestrion::store {
namespace {

// Pairs each column with the field it fills. The same table builds the SELECT list and reads the
// rows, so the two cannot fall out of step. A new field must be added here to be read; the INSERT
// and UPDATE texts below name their columns separately.
constexpr auto kCertificateColumns = [] {
  using C = types::SSLCertificate;
  return ColumnsOf<C>(Col("id", &C::ID), Col("domain_id", &C::DomainID), Col("status", &C::Status),
                      Col("issuer", &C::Issuer), Col("not_before", &C::NotBefore),
                      Col("not_after", &C::NotAfter), Col("auto_renew", &C::AutoRenew),
                      Col("last_issue_err", &C::LastIssueErr), Col("last_issue_code", &C::LastIssueCode),
                      Col("cert_path", &C::CertPath), Col("key_path", &C::KeyPath),
                      Col("created_at", &C::CreatedAt), Col("updated_at", &C::UpdatedAt));
}();

// The condition is joined into the SQL as it stands, so callers pass fixed text and bind values
// through placeholders.
std::string SelectCertificates(std::string_view where) {
  return "SELECT " + kCertificateColumns.Select() + " FROM ssl_certificates " + std::string(where);
}

// Reads both key columns, so the caller sees whether a row holds the sealed key or an older clear
// one.
constexpr auto kPendingCSRColumns = [] {
  using R = SSLPendingCSR;
  return ColumnsOf<R>(Col("id", &R::ID), Col("domain_id", &R::DomainID), Col("key_pem", &R::KeyPEM),
                      Col("key_pem_enc", &R::KeyPEMEnc), Col("csr_pem", &R::CSRPEM),
                      Col("key_type", &R::KeyType), Col("subject_cn", &R::SubjectCN),
                      Col("subject_sans", &R::SubjectSANs), Col("subject_org", &R::SubjectOrg),
                      Col("subject_ou", &R::SubjectOU), Col("subject_country", &R::SubjectCountry),
                      Col("subject_state", &R::SubjectState), Col("subject_city", &R::SubjectCity),
                      Col("created_at", &R::CreatedAt));
}();

}  // namespace

// Tries the insert first and lets the conflict on domain_id do nothing, so an existing row keeps
// its status and times. Repeated calls for a domain return the same id.
base::Result<int64_t> CertificateRepo::EnsureSSLCertificate(const base::Context& ctx, int64_t domain_id) {
  // Taken once, so a new row has equal creation and update times.
  const std::string now = NowText();
  auto n = db_->Exec(
      ctx,
      "INSERT INTO ssl_certificates (domain_id, status, created_at, updated_at) VALUES (?, 'none', ?, ?) "
      "ON CONFLICT(domain_id) DO NOTHING",
      domain_id, now, now);
  if (!n) return base::Wrap(n.error(), "store: ensure ssl cert");
  // The id is read back by domain because an insert skipped on conflict yields no new id.
  return db_->QueryRow(
      ctx, [](const sqlite::Stmt& row) -> base::Result<int64_t> { return row.Int64(0); },
      "SELECT id FROM ssl_certificates WHERE domain_id = ?", domain_id);
}

base::Result<types::SSLCertificate> CertificateRepo::GetSSLCertificate(const base::Context& ctx,
                                                                       int64_t domain_id) {
  return db_->QueryRow(ctx, kCertificateColumns, SelectCertificates("WHERE domain_id = ?"), domain_id);
}

// Checks the status before asking for a connection, so a bad value never reaches the database.
base::Result<void> CertificateRepo::SetSSLStatus(const base::Context& ctx, int64_t domain_id,
                                                 const types::SSLStatus& status) {
  if (!types::Valid(status)) return base::Errorf("store: invalid ssl status %q", status.str());
  // The store:: prefix is needed: inside this method the plain name would find the method itself,
  // not the function that takes a connection.
  return OnConn(*db_, ctx, "set ssl status",
                [&](sqlite::Conn& conn) { return store::SetSSLStatus(conn, domain_id, status); });
}

// Checks the status again because callers that already hold a connection come here directly. Only
// the status and update time change.
base::Result<void> SetSSLStatus(sqlite::Conn& conn, int64_t domain_id, const types::SSLStatus& status) {
  if (!types::Valid(status)) return base::Errorf("store: invalid ssl status %q", status.str());
  return ExecOne(conn, "set ssl status",
                 "UPDATE ssl_certificates SET status = ?, updated_at = ? WHERE domain_id = ?", status,
                 NowText(), domain_id);
}

// A single statement changes the status together with the dates and paths, so no reader sees an
// issued row with the old files. It also clears the error and code that an earlier failed attempt
// left.
base::Result<void> CertificateRepo::SetSSLIssued(const base::Context& ctx, int64_t domain_id,
                                                 const IssuedCertificate& cert) {
  return ExecOne(*db_, ctx, "set ssl issued",
                 "UPDATE ssl_certificates SET status = 'issued', issuer = ?, not_before = ?, not_after = ?, "
                 "cert_path = ?, key_path = ?, last_issue_err = '', last_issue_code = '', updated_at = ? "
                 "WHERE domain_id = ?",
                 cert.Issuer, cert.NotBefore, cert.NotAfter, cert.CertPath, cert.KeyPath, NowText(),
                 domain_id);
}

// Borrows a connection and runs the function below, so the SQL is the same whether or not the
// write belongs to a caller's transaction.
base::Result<void> CertificateRepo::SetSSLFailed(const base::Context& ctx, int64_t domain_id,
                                                 std::string_view error_text, std::string_view code) {
  return OnConn(*db_, ctx, "set ssl failed",
                [&](sqlite::Conn& conn) { return store::SetSSLFailed(conn, domain_id, error_text, code); });
}

// The issuer, dates and paths are left out of the update. The row does leave the renewal list,
// however, since ListSSLDueForRenewal takes only rows in "issued".
base::Result<void> SetSSLFailed(sqlite::Conn& conn, int64_t domain_id, std::string_view error_text,
                                std::string_view code) {
  return ExecOne(conn, "set ssl failed",
                 "UPDATE ssl_certificates SET status = 'failed', last_issue_err = ?, last_issue_code = ?, "
                 "updated_at = ? WHERE domain_id = ?",
                 error_text, code, NowText(), domain_id);
}

// Differs from SetSSLIssued in setting auto_renew to 0, which keeps the row out of
// ListSSLDueForRenewal. It updates only, so the domain's row must exist already, as
// EnsureSSLCertificate provides.
base::Result<void> CertificateRepo::SetSSLIssuedFromExternal(const base::Context& ctx, int64_t domain_id,
                                                             const IssuedCertificate& cert) {
  auto n = db_->Exec(
      ctx,
      "UPDATE ssl_certificates SET status = 'issued', issuer = ?, not_before = ?, not_after = ?, "
      "cert_path = ?, key_path = ?, auto_renew = 0, last_issue_err = '', last_issue_code = '', updated_at = "
      "? "
      "WHERE domain_id = ?",
      cert.Issuer, cert.NotBefore, cert.NotAfter, cert.CertPath, cert.KeyPath, NowText(), domain_id);
  if (!n) return n.error();
  // An upload that recorded nothing must not pass for a recorded one.
  if (*n == 0) return ErrNotFound;
  return {};
}

// An empty not_after means an unknown end and would sort before every time text, so it is excluded
// explicitly. The comparison is strict: with a cutoff of 2024-06-01T00:00:00Z, an end at
// 2024-05-31T23:59:59Z is listed and one at the cutoff itself is not. No order is promised.
base::Result<std::vector<types::SSLCertificate>> CertificateRepo::ListSSLDueForRenewal(
    const base::Context& ctx, base::Time cutoff) {
  // Time texts of one form compare like the times they stand for.
  auto rows = db_->Query(ctx,
                         SelectCertificates("WHERE status = 'issued' AND auto_renew = 1 AND not_after != '' "
                                            "AND not_after < ?"),
                         cutoff);
  if (!rows) return base::Wrap(rows.error(), "store: list ssl due");
  return rows->All(kCertificateColumns);
}

// Each domain has one row, and on conflict every column but id and domain_id takes the new value,
// which SQLite calls excluded. Both key columns are replaced, so saving a sealed key with an empty
// KeyPEM also wipes an older clear one. The creation time restarts with each request.
base::Result<void> CertificateRepo::UpsertSSLPendingCSR(const base::Context& ctx, const SSLPendingCSR& csr) {
  auto n = db_->Exec(
      ctx,
      "INSERT INTO ssl_pending_csrs (domain_id, key_pem, key_pem_enc, csr_pem, key_type, subject_cn, "
      "subject_sans, subject_org, subject_ou, subject_country, subject_state, subject_city, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(domain_id) DO UPDATE SET key_pem = excluded.key_pem, key_pem_enc = excluded.key_pem_enc, "
      "csr_pem = excluded.csr_pem, "
      "key_type = excluded.key_type, subject_cn = excluded.subject_cn, "
      "subject_sans = excluded.subject_sans, subject_org = excluded.subject_org, "
      "subject_ou = excluded.subject_ou, subject_country = excluded.subject_country, "
      "subject_state = excluded.subject_state, subject_city = excluded.subject_city, "
      "created_at = excluded.created_at",
      csr.DomainID, csr.KeyPEM, csr.KeyPEMEnc, csr.CSRPEM, csr.KeyType, csr.SubjectCN, csr.SubjectSANs,
      csr.SubjectOrg, csr.SubjectOU, csr.SubjectCountry, csr.SubjectState, csr.SubjectCity, NowText());
  if (!n) return n.error();
  return {};
}

// Returns the key columns as stored; opening a sealed key is left to the caller.
base::Result<SSLPendingCSR> CertificateRepo::GetSSLPendingCSR(const base::Context& ctx, int64_t domain_id) {
  return db_->QueryRow(ctx, kPendingCSRColumns,
                       "SELECT " + kPendingCSRColumns.Select() + " FROM ssl_pending_csrs WHERE domain_id = ?",
                       domain_id);
}

// The row count is not looked at, so deleting a request that does not exist succeeds.
base::Result<void> CertificateRepo::DeleteSSLPendingCSR(const base::Context& ctx, int64_t domain_id) {
  auto n = db_->Exec(ctx, "DELETE FROM ssl_pending_csrs WHERE domain_id = ?", domain_id);
  if (!n) return n.error();
  return {};
}

}  // namespace vestrion::store
