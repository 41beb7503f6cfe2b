// The JSON bodies and answers of the domain routes: domains, their PHP version and caches,
// and their certificates.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/json.h"
#include "pkg/base/timeutil.h"
#include "pkg/tsgen/tsgen.h"
#include "pkg/types/types.h"

namespace vestrion::api::domains {

// --- Domains ---

// CreateDomainBody: parent_id names the domain a subdomain or parked domain belongs to;
// doc_root is relative to the account's home.
struct CreateDomainBody {
  std::string Name;
  types::DomainType Type;
  int64_t AccountID = 0;
  std::string PHPVersion;
  std::optional<int64_t> ParentID;
  std::string DocRoot;

  static constexpr auto JsonFields() {
    using base::json::Field;
    using base::json::kOmitEmpty;
    return base::json::Fields(Field("name", &CreateDomainBody::Name), Field("type", &CreateDomainBody::Type),
                              Field("account_id", &CreateDomainBody::AccountID),
                              Field("php_version", &CreateDomainBody::PHPVersion),
                              Field("parent_id", &CreateDomainBody::ParentID, kOmitEmpty),
                              Field("doc_root", &CreateDomainBody::DocRoot, kOmitEmpty));
  }
};

struct CreateDomainResponse {
  types::Domain Domain;
  int64_t JobID = 0;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("domain", &CreateDomainResponse::Domain),
                              Field("job_id", &CreateDomainResponse::JobID));
  }
};

// DeleteDomainResponse names the job that removes the domain itself.
struct DeleteDomainResponse {
  int64_t JobID = 0;
  static constexpr auto JsonFields() {
    return base::json::Fields(base::json::Field("job_id", &DeleteDomainResponse::JobID));
  }
};

// RetryDomainBody: a failed domain is set up again; php_version, when given, is the version
// it is set up with instead of its own (one the host has, when its own is missing).
struct RetryDomainBody {
  std::string PHPVersion;

  static constexpr auto JsonFields() {
    return base::json::Fields(
        base::json::Field("php_version", &RetryDomainBody::PHPVersion, base::json::kOmitEmpty));
  }
};

// --- A domain's PHP version, page cache and WordPress cache plugin ---

// PHPVersionsResponse are the versions a site can run on this host: those installed, with
// the one a new site gets, when the host says (from_host); otherwise every supported version
// and no default, and a site's job then finds out whether the host has its version.
struct PHPVersionsResponse {
  std::vector<std::string> Versions;
  std::string Default;
  bool FromHost = false;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("versions", &PHPVersionsResponse::Versions),
                              Field("default", &PHPVersionsResponse::Default),
                              Field("from_host", &PHPVersionsResponse::FromHost));
  }
};

struct ChangePHPBody {
  std::string PHPVersion;
  static constexpr auto JsonFields() {
    return base::json::Fields(base::json::Field("php_version", &ChangePHPBody::PHPVersion));
  }
};

// DomainCacheBody: a lifetime of 0 leaves it to the site's own cache headers.
struct DomainCacheBody {
  bool Enabled = false;
  int64_t TTLSeconds = 0;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("enabled", &DomainCacheBody::Enabled),
                              Field("ttl_seconds", &DomainCacheBody::TTLSeconds));
  }
};

struct DomainCacheResponse {
  bool CacheEnabled = false;
  int64_t CacheTTLSeconds = 0;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("cache_enabled", &DomainCacheResponse::CacheEnabled),
                              Field("cache_ttl_seconds", &DomainCacheResponse::CacheTTLSeconds));
  }
};

// PurgeCacheBody purges everything when all is true or no path is given.
struct PurgeCacheBody {
  std::vector<std::string> Paths;
  bool All = false;
  static constexpr auto JsonFields() {
    using base::json::Field;
    using base::json::kOmitEmpty;
    return base::json::Fields(Field("paths", &PurgeCacheBody::Paths, kOmitEmpty),
                              Field("all", &PurgeCacheBody::All, kOmitEmpty));
  }
};

struct PurgeCacheResponse {
  int64_t Purged = 0;
  static constexpr auto JsonFields() {
    return base::json::Fields(base::json::Field("purged", &PurgeCacheResponse::Purged));
  }
};

// WPCachePluginResponse: path names the plugin file an install wrote.
struct WPCachePluginResponse {
  bool Installed = false;
  std::string Path;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("installed", &WPCachePluginResponse::Installed),
                              Field("path", &WPCachePluginResponse::Path, base::json::kOmitEmpty));
  }
};

// --- Domain certificates ---

struct CSRRequest {
  std::string KeyType;  // "rsa2048" (also when empty), "rsa4096" or "ecdsa-p256"
  std::vector<std::string> SANs;
  std::string Org;
  std::string OU;
  std::string Country;
  std::string State;
  std::string City;
  std::string Email;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("key_type", &CSRRequest::KeyType), Field("sans", &CSRRequest::SANs),
                              Field("org", &CSRRequest::Org), Field("ou", &CSRRequest::OU),
                              Field("country", &CSRRequest::Country), Field("state", &CSRRequest::State),
                              Field("city", &CSRRequest::City), Field("email", &CSRRequest::Email));
  }
};

// CSRResponse never carries the private key.
struct CSRResponse {
  std::string CSRPEM;
  std::string KeyType;
  std::string SubjectCN;
  std::vector<std::string> SubjectSANs;
  base::Time GeneratedAt;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(
        Field("csr_pem", &CSRResponse::CSRPEM), Field("key_type", &CSRResponse::KeyType),
        Field("subject_cn", &CSRResponse::SubjectCN), Field("subject_sans", &CSRResponse::SubjectSANs),
        Field("generated_at", &CSRResponse::GeneratedAt));
  }
};

struct SSLUploadRequest {
  std::string CertPEM;
  std::string ChainPEM;
  std::string KeyPEM;  // may be empty when the domain has a pending request

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("cert_pem", &SSLUploadRequest::CertPEM),
                              Field("chain_pem", &SSLUploadRequest::ChainPEM),
                              Field("key_pem", &SSLUploadRequest::KeyPEM));
  }
};

// SSLUploadResponse has its times in RFC 3339 to the second.
struct SSLUploadResponse {
  std::string Status;  // "installed"
  std::string Issuer;
  std::string NotBefore;
  std::string NotAfter;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(
        Field("status", &SSLUploadResponse::Status), Field("issuer", &SSLUploadResponse::Issuer),
        Field("not_before", &SSLUploadResponse::NotBefore), Field("not_after", &SSLUploadResponse::NotAfter));
  }
};

// SSLNoCertificate is the status of a domain without a certificate row.
struct SSLNoCertificate {
  std::string Status = "none";
  bool CSRPending = false;  // a signing request waits for the certificate bought with it

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("status", &SSLNoCertificate::Status),
                              Field("csr_pending", &SSLNoCertificate::CSRPending, base::json::kOmitEmpty));
  }
};

// UIRecords lists the records above that the web UI reads or sends, under its names for them.
inline void UIRecords(tsgen::Module& m) {
  m.Union("DomainType", {types::kDomainTypePrimary, types::kDomainTypeAddon, types::kDomainTypeSubdomain,
                         types::kDomainTypeParked})
      .Union("DomainState", {types::kDomainStateProvisioning, types::kDomainStateActive,
                             types::kDomainStateFailed, types::kDomainStateDeleting})
      .Interface<types::JobOutcome>("JobOutcome")
      .Interface<types::Domain>("Domain")
      .Interface<CreateDomainBody>("CreateDomainBody")
      .Interface<RetryDomainBody>("RetryDomainBody")
      .Interface<PHPVersionsResponse>("PHPVersionsResponse")
      .Interface<CreateDomainResponse>("CreateDomainResponse")
      .Interface<DeleteDomainResponse>("DeleteDomainResponse")
      .Interface<ChangePHPBody>("ChangePHPBody")
      .Interface<DomainCacheBody>("DomainCacheBody")
      .Interface<DomainCacheResponse>("DomainCacheResponse")
      .Interface<PurgeCacheBody>("PurgeCacheBody")
      .Interface<PurgeCacheResponse>("PurgeCacheResponse")
      .Interface<WPCachePluginResponse>("WPCachePluginResponse");
  m.Union("SSLStatus", {types::kSSLStatusNone, types::kSSLStatusPending, types::kSSLStatusIssued,
                        types::kSSLStatusFailed, types::kSSLStatusExpired})
      .Interface<types::SSLCertificate>("SSLCertificate")
      .Interface<CSRRequest>("CSRRequest")
      .Interface<CSRResponse>("CSRResponse")
      .Interface<SSLUploadRequest>("SSLUploadRequest")
      .Interface<SSLUploadResponse>("SSLUploadResponse");
}

}  // namespace vestrion::api::domains
