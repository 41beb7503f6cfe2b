// A domain's TLS certificate: its status, a request to the ACME CA (queued as a job), and
// certificates bought elsewhere: the panel makes the private key with a signing request,
// keeps the key sealed with the backup key until the signed certificate comes back, checks
// the upload, writes the files and has the agent serve them.
#include <utility>

#include "panel/internal/agentclient/agentclient.h"
#include "panel/internal/api/core/json.h"
#include "panel/internal/api/core/records.h"
#include "panel/internal/api/core/scope.h"
#include "panel/internal/api/core/worker.h"
#include "panel/internal/api/domains/records.h"
#include "panel/internal/api/domains/routes.h"
#include "panel/internal/auth/auth.h"
#include "panel/internal/jobs/enqueue.h"
#include "panel/internal/jobs/jobs.h"
#include "panel/internal/jobs/kinds.h"
#include "panel/internal/jobs/kinds_ssl.h"
#include "panel/internal/services/backupkey/backupkey.h"
#include "panel/internal/services/ssl/issuer.h"
#include "panel/internal/services/ssl/panelissuer.h"
#include "panel/internal/services/ssl/x509.h"
#include "panel/internal/store/accounts.h"
#include "panel/internal/store/certificates.h"
#include "panel/internal/store/domains.h"
#include "panel/internal/store/tx.h"
#include "pkg/base/crypto.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/json_codec.h"
#include "pkg/base/strings.h"
#include "pkg/rpc/messages.h"

namespace vestrion::api::domains {
namespace {

std::string SSLDomainTarget(int64_t id) {
  return "domain:" + std::to_string(id);
}

base::Error SSLDomainNotFound() {
  return handler::APIError(404, "not_found", "domain not found");
}

base::Error SSLInternal(const base::Error& err) {
  return handler::Relabel(err, 500, "internal");
}

// Certificate files of a domain: the directory must stay one directory under the root.
bool SafeDirName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// The bounds of an uploaded certificate with its chain, all of which goes into the served
// full chain: real chains hold the leaf and a few intermediates, and a server sends the
// whole file in every handshake.
constexpr size_t kMaxChainCertificates = 10;
constexpr size_t kMaxChainBytes = size_t{128} << 10;

size_t CountCertificates(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  size_t n = 0;
  for (size_t at = pem.find(kBegin); at != std::string_view::npos; at = pem.find(kBegin, at + kBegin.size()))
    ++n;
  return n;
}

// CheckChainBounds refuses an upload whose full chain would outgrow the bounds.
base::Error CheckChainBounds(std::string_view cert_pem, std::string_view chain_pem) {
  if (cert_pem.size() + chain_pem.size() > kMaxChainBytes) {
    return handler::APIError(400, "invalid_cert",
                             base::Format("cert_pem and chain_pem together exceed %d bytes", kMaxChainBytes));
  }
  const size_t count = CountCertificates(cert_pem) + CountCertificates(chain_pem);
  if (count > kMaxChainCertificates) {
    return handler::APIError(
        400, "invalid_cert",
        base::Format("the certificate with its chain holds %d certificates; at most %d are "
                     "accepted",
                     count, kMaxChainCertificates));
  }
  return {};
}

// --- Status and ACME request -----------------------------------------------------------

// OwnSSLDomain reads the domain for its own account or an administrator; any other caller is
// told it does not exist.
base::Result<types::Domain> OwnSSLDomain(const DomainSSLRoutes& d, httpserver::Request& r) {
  const auto id = PathID(r);
  if (!id) return id.error();
  auto dom = d.Domains.GetDomain(r.Context(), *id);
  if (!dom) {
    if (dom.error().Is(store::ErrNotFound)) return SSLDomainNotFound();
    return SSLInternal(dom.error());
  }
  if (!OwnAccountOrAdmin(r, dom->AccountID)) return SSLDomainNotFound();
  return dom;
}

// SelfSigned reads the served certificate file: one that signed itself stays untrusted, and
// no renewal from the CA replaces it. A file that cannot be read is not called self-signed.
bool SelfSigned(const types::SSLCertificate& cert) {
  if (cert.CertPath.empty()) return false;
  if (cert.Status != types::kSSLStatusIssued && cert.Status != types::kSSLStatusExpired) return false;
  auto pem = base::ReadFile(cert.CertPath);
  if (!pem) return false;
  auto leaf = ssl::ReadLeaf(*pem);
  return leaf && leaf->SelfSigned;
}

base::Result<handler::Answer> GetSSLStatus(const DomainSSLRoutes& d, httpserver::Request& r) {
  auto dom = OwnSSLDomain(d, r);
  if (!dom) return dom.error();
  const base::Context& ctx = r.Context();
  auto csr = d.Certificates.GetSSLPendingCSR(ctx, dom->ID);
  if (!csr && !csr.error().Is(store::ErrNotFound)) return SSLInternal(csr.error());
  const bool csr_pending = static_cast<bool>(csr);
  auto cert = d.Certificates.GetSSLCertificate(ctx, dom->ID);
  if (!cert) {
    if (cert.error().Is(store::ErrNotFound))
      return handler::JSON(200, SSLNoCertificate{.CSRPending = csr_pending});
    return SSLInternal(cert.error());
  }
  cert->CSRPending = csr_pending;
  cert->SelfSigned = SelfSigned(*cert);
  return handler::JSON(200, *cert);
}

base::Result<handler::Answer> RequestSSLCert(const DomainSSLRoutes& d, httpserver::Request& r) {
  auto dom = OwnSSLDomain(d, r);
  if (!dom) return dom.error();
  const base::Context& ctx = r.Context();
  if (dom->State != types::kDomainStateActive)
    return handler::APIError(409, "not_active", "domain is not active");
  if (auto ensured = d.Certificates.EnsureSSLCertificate(ctx, dom->ID); !ensured)
    return SSLInternal(ensured.error());
  auto cert = d.Certificates.GetSSLCertificate(ctx, dom->ID);
  if (!cert) return SSLInternal(cert.error());
  if (cert->Status == types::kSSLStatusPending) {
    return handler::APIError(409, "already_pending", "SSL certificate issuance is already in progress");
  }
  // The status and its job go in together: a row "pending" without its job would refuse
  // every later request.
  auto job = d.Work.InTx(ctx, [&](store::sqlite::Conn& conn) -> base::Result<int64_t> {
    if (auto pending = store::SetSSLStatus(conn, dom->ID, types::kSSLStatusPending); !pending) {
      return pending.error();
    }
    // In its domain's order: the job rewrites the vhost that creation and deletion write too.
    return jobs::Enqueue<jobs::SSLIssue>(conn, {.DomainID = dom->ID, .DomainName = dom->Name}, dom->AccountID,
                                         dom->Name);
  });
  if (!job) return SSLInternal(job.error());
  WakeWorker(d);
  Audit(d.Audit, r, "ssl.request", SSLDomainTarget(dom->ID), "ok", "");
  return handler::JSON(202, JobIDResponse{.JobID = *job});
}

// --- Certificates bought elsewhere ------------------------------------------------------

struct SSLOwnedDomain {
  types::Domain Domain;
  types::Account Account;
};

// ResolveSSLOwnership admits an administrator, the domain's account, and the reseller that
// is that account's direct parent: a certificate bought elsewhere is often installed by the
// reseller who sold the site.
base::Result<SSLOwnedDomain> ResolveSSLOwnership(const DomainSSLRoutes& d, httpserver::Request& r) {
  const auto id = PathID(r);
  if (!id) return id.error();
  auto dom = d.Domains.GetDomain(r.Context(), *id);
  if (!dom) return SSLDomainNotFound();
  auto acc = d.Accounts.GetAccount(r.Context(), dom->AccountID);
  if (!acc) return SSLInternal(acc.error());
  const auto caller = auth::AccountFromContext(r);
  if (!caller) return handler::APIError(401, "unauthenticated", "login required");
  const bool parent = caller->Role == types::kRoleReseller && acc->ParentID == caller->ID;
  if (!OwnAccountOrAdmin(r, dom->AccountID) && !parent) {
    return handler::APIError(403, "forbidden", "not your domain");
  }
  return SSLOwnedDomain{.Domain = std::move(*dom), .Account = std::move(*acc)};
}

std::vector<std::string> SplitSANs(std::string_view joined) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t comma = joined.find(',', start);
    out.emplace_back(
        joined.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

base::Result<handler::Answer> SSLCSRCreate(const DomainSSLRoutes& d, httpserver::Request& r) {
  auto owned = ResolveSSLOwnership(d, r);
  if (!owned) return owned.error();
  auto body = DecodeJSON<CSRRequest>(r);
  if (!body) return body.error();
  if (body->KeyType.empty()) body->KeyType = std::string(ssl::kKeyRSA2048);
  // The key may be kept only sealed: without the backup key there is nowhere safe for it.
  if (d.BackupKey == nullptr) {
    return handler::APIError(503, "backup_key_unavailable",
                             "the panel's backup key is not loaded; certificate requests are unavailable");
  }

  const std::string& cn = owned->Domain.Name;
  const std::vector<std::string> names = ssl::CSRNames(cn, body->SANs);
  auto made = ssl::GenerateKeyAndCSR(body->KeyType, {.CommonName = cn,
                                                     .DNSNames = names,
                                                     .Org = body->Org,
                                                     .OU = body->OU,
                                                     .Country = body->Country,
                                                     .State = body->State,
                                                     .City = body->City,
                                                     .Email = body->Email});
  if (!made) return handler::APIError(400, "csr_gen", made.error().Message());
  auto sealed = d.BackupKey->Encrypt(made->KeyPEM);
  if (!sealed) return handler::APIError(500, "db", sealed.error().Message());

  const store::SSLPendingCSR pending{.DomainID = owned->Domain.ID,
                                     .KeyPEMEnc = base::Base64Encode(*sealed),
                                     .CSRPEM = made->CSRPEM,
                                     .KeyType = body->KeyType,
                                     .SubjectCN = cn,
                                     .SubjectSANs = base::Join(names, ","),
                                     .SubjectOrg = body->Org,
                                     .SubjectOU = body->OU,
                                     .SubjectCountry = body->Country,
                                     .SubjectState = body->State,
                                     .SubjectCity = body->City};
  if (auto stored = d.Certificates.UpsertSSLPendingCSR(r.Context(), pending); !stored)
    return handler::APIError(500, "db", stored.error().Message());
  Audit(d.Audit, r, "ssl.csr.create", SSLDomainTarget(owned->Domain.ID), "ok",
        base::Format("key=%s sans=%d", body->KeyType, names.size()));
  return handler::JSON(201, CSRResponse{.CSRPEM = made->CSRPEM,
                                        .KeyType = body->KeyType,
                                        .SubjectCN = cn,
                                        .SubjectSANs = names,
                                        .GeneratedAt = base::Time::Now()});
}

base::Result<handler::Answer> SSLCSRGet(const DomainSSLRoutes& d, httpserver::Request& r) {
  auto owned = ResolveSSLOwnership(d, r);
  if (!owned) return owned.error();
  auto csr = d.Certificates.GetSSLPendingCSR(r.Context(), owned->Domain.ID);
  if (!csr) return handler::APIError(404, "no_csr", "no CSR generated for this domain yet");
  return handler::JSON(200, CSRResponse{.CSRPEM = csr->CSRPEM,
                                        .KeyType = csr->KeyType,
                                        .SubjectCN = csr->SubjectCN,
                                        .SubjectSANs = SplitSANs(csr->SubjectSANs),
                                        .GeneratedAt = csr->CreatedAt});
}

// PendingCSRKey opens the key of the domain's outstanding request: empty when there is none.
base::Result<std::string> PendingCSRKey(const DomainSSLRoutes& d, const base::Context& ctx,
                                        int64_t domain_id) {
  auto csr = d.Certificates.GetSSLPendingCSR(ctx, domain_id);
  if (!csr) {
    if (csr.error().Is(store::ErrNotFound)) return std::string();
    return csr.error();
  }
  if (csr->KeyPEMEnc.empty()) return csr->KeyPEM;  // kept from before keys were sealed
  if (d.BackupKey == nullptr) return base::Errorf("the panel's backup key is not loaded");
  auto sealed = base::Base64Decode(csr->KeyPEMEnc);
  if (!sealed) return base::Errorf("decode sealed key: %w", sealed.error());
  auto key = d.BackupKey->Decrypt(*sealed);
  if (!key) return base::Errorf("open sealed key: %w", key.error());
  return std::string(base::AsText(*key));
}

base::Result<handler::Answer> SSLExternalUpload(const DomainSSLRoutes& d, httpserver::Request& r) {
  auto owned = ResolveSSLOwnership(d, r);
  if (!owned) return owned.error();
  auto body = DecodeJSON<SSLUploadRequest>(r);
  if (!body) return body.error();
  if (auto err = CheckChainBounds(body->CertPEM, body->ChainPEM)) return err;
  const base::Context& ctx = r.Context();
  const types::Domain& dom = owned->Domain;

  auto cert = ssl::ValidateExternalCert({.Domain = dom.Name,
                                         .CertPEM = body->CertPEM,
                                         .ChainPEM = body->ChainPEM,
                                         .KeyPEM = body->KeyPEM,
                                         .PendingKey = [&] { return PendingCSRKey(d, ctx, dom.ID); }},
                                        base::Time::Now());
  if (!cert) return handler::APIError(400, "invalid_cert", cert.error().Message());
  if (!SafeDirName(dom.Name))
    return handler::APIError(500, "fs", base::Format("invalid domain name %q", dom.Name));

  const std::string root = d.CertDir.empty() ? std::string(ssl::kDefaultCertDir) : d.CertDir;
  auto files = ssl::WriteCertFiles(root + "/" + dom.Name,
                                   ssl::IssuedCert{.CertPEM = cert->FullChain, .KeyPEM = cert->KeyPEM});
  if (!files) return handler::APIError(500, "fs", files.error().Message());

  if (d.Agent == nullptr) return handler::APIError(500, "agent", "deploy cert: no agent");
  // The whole state of the domain goes with the certificate: a re-application must neither
  // drop another setting nor bring a suspended account's site back.
  const rpc::CreateDomainConfigReq req = ssl::CertVhost(ctx, dom, owned->Account, d.ConfigSources(), *files);
  if (auto applied = d.Agent->CreateDomainConfig(ctx, req); !applied)
    return handler::APIError(500, "agent", "deploy cert: " + applied.error().Message());

  if (auto ensured = d.Certificates.EnsureSSLCertificate(ctx, dom.ID); !ensured)
    return handler::APIError(500, "db", ensured.error().Message());
  if (auto recorded = d.Certificates.SetSSLIssuedFromExternal(ctx, dom.ID,
                                                              {.Issuer = cert->Issuer,
                                                               .NotBefore = cert->NotBefore,
                                                               .NotAfter = cert->NotAfter,
                                                               .CertPath = files->CertPath,
                                                               .KeyPath = files->KeyPath});
      !recorded) {
    return handler::APIError(500, "db", recorded.error().Message());
  }
  if (auto dropped = d.Certificates.DeleteSSLPendingCSR(ctx, dom.ID); !dropped)
    d.Log.Warn("ssl: delete pending csr", {{"domain_id", dom.ID}, {"err", dropped.error()}});
  Audit(d.Audit, r, "ssl.external.install", SSLDomainTarget(dom.ID), "ok",
        base::Format("issuer=%q chain_pem_bytes=%d", cert->Issuer, cert->ChainPEM.size()));
  return handler::JSON(200, SSLUploadResponse{.Status = "installed",
                                              .Issuer = cert->Issuer,
                                              .NotBefore = base::FormatRFC3339(cert->NotBefore),
                                              .NotAfter = base::FormatRFC3339(cert->NotAfter)});
}

}  // namespace

void RegisterDomainSSLRoutes(httpserver::ServeMux& mux, auth::Service& guards, const DomainSSLRoutes& d) {
  using Fn = handler::Func<DomainSSLRoutes>;
  const auto session = [&](Fn fn) { return guards.RequireSession(handler::Serve(d, fn)); };
  mux.Handle("GET /api/domains/{id}/ssl", session(GetSSLStatus));
  mux.Handle("POST /api/domains/{id}/ssl", session(RequestSSLCert));
}

void RegisterSSLExternalRoutes(httpserver::ServeMux& mux, auth::Service& guards, const DomainSSLRoutes& d) {
  using Fn = handler::Func<DomainSSLRoutes>;
  const auto session = [&](Fn fn) { return guards.RequireSession(handler::Serve(d, fn)); };
  mux.Handle("POST /api/domains/{id}/ssl/csr", session(SSLCSRCreate));
  mux.Handle("GET /api/domains/{id}/ssl/csr", session(SSLCSRGet));
  mux.Handle("POST /api/domains/{id}/ssl/upload", session(SSLExternalUpload));
}

}  // namespace vestrion::api::domains
