// Certificates and pending certificate requests, found by the domain's id.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "panel/internal/store/errors.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/base/timeutil.h"
#include "pkg/types/types.h"

namespace vestrion::store {

namespace sqlite {
class Conn;
class Database;
}  // namespace sqlite

// --- Certificates and pending requests --------------------------------------------

// IssuedCertificate is what SetSSLIssued and SetSSLIssuedFromExternal record.
struct IssuedCertificate {
  std::string Issuer;
  base::Time NotBefore;  // the zero time is stored as unknown
  base::Time NotAfter;
  std::string CertPath;
  std::string KeyPath;
};

// SSLPendingCSR is a domain's outstanding certificate request with its private key. It has
// no JSON form: it never leaves the panel as it is. The store neither seals nor opens the
// key: the caller holds the backup key.
struct SSLPendingCSR {
  int64_t ID = 0;
  int64_t DomainID = 0;
  std::string KeyPEM;     // in clear: rows written before keys were sealed; else empty
  std::string KeyPEMEnc;  // the key sealed with the backup key, base64
  std::string CSRPEM;
  std::string KeyType;  // "rsa2048", "rsa4096" or "ecdsa-p256"
  std::string SubjectCN;
  std::string SubjectSANs;  // DNS names joined with ","
  std::string SubjectOrg;
  std::string SubjectOU;
  std::string SubjectCountry;
  std::string SubjectState;
  std::string SubjectCity;
  base::Time CreatedAt;

  friend bool operator==(const SSLPendingCSR&, const SSLPendingCSR&) = default;
};

// SetSSLFailed and SetSSLStatus of CertificateRepo on a held connection, for the writes that
// commit with the caller's other rows.
base::Result<void> SetSSLFailed(sqlite::Conn& conn, int64_t domain_id, std::string_view error_text,
                                std::string_view code = "");
base::Result<void> SetSSLStatus(sqlite::Conn& conn, int64_t domain_id, const types::SSLStatus& status);

class CertificateRepo {
 public:
  explicit CertificateRepo(sqlite::Database& db) : db_(&db) {}

  // EnsureSSLCertificate returns the id of the domain's row, inserting one in "none" when missing.
  base::Result<int64_t> EnsureSSLCertificate(const base::Context& ctx, int64_t domain_id);
  base::Result<types::SSLCertificate> GetSSLCertificate(const base::Context& ctx, int64_t domain_id);
  base::Result<void> SetSSLStatus(const base::Context& ctx, int64_t domain_id,
                                  const types::SSLStatus& status);
  // SetSSLIssued records an issued certificate; auto_renew keeps its value.
  base::Result<void> SetSSLIssued(const base::Context& ctx, int64_t domain_id, const IssuedCertificate& cert);
  // SetSSLFailed records the error with its code (jobs::FailureCodeOf) and keeps the earlier
  // certificate's details.
  base::Result<void> SetSSLFailed(const base::Context& ctx, int64_t domain_id, std::string_view error_text,
                                  std::string_view code = "");
  // SetSSLIssuedFromExternal records an uploaded certificate, which is never renewed automatically.
  base::Result<void> SetSSLIssuedFromExternal(const base::Context& ctx, int64_t domain_id,
                                              const IssuedCertificate& cert);
  // ListSSLDueForRenewal lists issued, auto-renewed certificates that end before cutoff.
  base::Result<std::vector<types::SSLCertificate>> ListSSLDueForRenewal(const base::Context& ctx,
                                                                        base::Time cutoff);
  // UpsertSSLPendingCSR replaces the domain's outstanding request, keeping its id. The
  // record's ID and CreatedAt are not used.
  base::Result<void> UpsertSSLPendingCSR(const base::Context& ctx, const SSLPendingCSR& csr);
  base::Result<SSLPendingCSR> GetSSLPendingCSR(const base::Context& ctx, int64_t domain_id);
  base::Result<void> DeleteSSLPendingCSR(const base::Context& ctx, int64_t domain_id);

 private:
  sqlite::Database* db_;  // panel.db
};

}  // namespace vestrion::store
