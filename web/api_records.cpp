// vestrion-tsgen: writes the TypeScript declarations of the records the web UI exchanges
// with the panel (src/lib/api/generated.ts of the UI build).
//
//   vestrion-tsgen [out.ts]     without a path, the file goes to standard output
//
// A record the UI reads or sends is listed here under the name the UI uses; records it
// refers to must be listed too. The file is rewritten only when its text changes.
#include <iostream>
#include <string>

#include "panel/internal/auth/auth.h"
#include "panel/internal/httpapi/records.h"
#include "panel/internal/httpapi/records_files.h"
#include "panel/internal/store/dns.h"
#include "panel/internal/store/hierarchy.h"
#include "panel/internal/store/metrics.h"
#include "panel/internal/store/settings.h"
#include "pkg/base/fileutil.h"
#include "pkg/rpc/messages_accounts.h"
#include "pkg/rpc/messages_files.h"
#include "pkg/rpc/messages_ssh.h"
#include "pkg/tsgen/tsgen.h"
#include "pkg/types/types.h"

namespace {

using namespace vestrion;  // NOLINT(google-build-using-namespace)

tsgen::Module ApiRecords() {
  tsgen::Module m;
  m.Union("Role", {types::kRoleAdmin, types::kRoleReseller, types::kRoleUser})
      .Union("AccountState", {types::kAccountStateProvisioning, types::kAccountStateActive,
                              types::kAccountStateFailed, types::kAccountStateDeleting});

  // Accounts and packages.
  m.Interface<types::Account>("Account")
      .Interface<types::Limits>("Limits")
      .Interface<types::Package>("Package")
      .Interface<httpapi::PackageBody>("PackageBody")
      .Interface<httpapi::PackageExportAnswer>("PackageExport")
      .Interface<httpapi::PackageImportBody>("PackageImportBody")
      .Interface<httpapi::PackageImportSkip>("PackageImportSkip")
      .Interface<httpapi::PackageImportAnswer>("PackageImportResult")
      .Interface<httpapi::CreateAccountBody>("CreateAccountBody")
      .Interface<httpapi::CreateAccountResponse>("CreateAccountResponse")
      .Interface<httpapi::UpdateLimitsBody>("UpdateLimitsBody")
      .Interface<httpapi::UpdateLimitsResponse>("JobIdResponse")
      .Interface<rpc::CageStatusResp>("CageStatus")
      .Interface<rpc::QuotaStatusResp>("QuotaStatus")
      .Interface<httpapi::AccountStatusView>("AccountStatus")
      .Interface<httpapi::SuspendResponse>("SuspendResponse");

  // Domains.
  m.Union("DomainType", {types::kDomainTypePrimary, types::kDomainTypeAddon, types::kDomainTypeSubdomain,
                         types::kDomainTypeParked})
      .Union("DomainState", {types::kDomainStateProvisioning, types::kDomainStateActive,
                             types::kDomainStateFailed, types::kDomainStateDeleting})
      .Interface<types::Domain>("Domain")
      .Interface<httpapi::CreateDomainBody>("CreateDomainBody")
      .Interface<httpapi::CreateDomainResponse>("CreateDomainResponse")
      .Interface<httpapi::DeleteDomainResponse>("DeleteDomainResponse")
      .Interface<httpapi::ChangePHPBody>("ChangePHPBody")
      .Interface<httpapi::DomainCacheBody>("DomainCacheBody")
      .Interface<httpapi::DomainCacheResponse>("DomainCacheResponse")
      .Interface<httpapi::PurgeCacheBody>("PurgeCacheBody")
      .Interface<httpapi::PurgeCacheResponse>("PurgeCacheResponse")
      .Interface<httpapi::WPCachePluginResponse>("WPCachePluginResponse");

  // A domain's certificate.
  m.Union("SSLStatus", {types::kSSLStatusNone, types::kSSLStatusPending, types::kSSLStatusIssued,
                        types::kSSLStatusFailed, types::kSSLStatusExpired})
      .Interface<types::SSLCertificate>("SSLCertificate")
      .Interface<httpapi::CSRRequest>("CSRRequest")
      .Interface<httpapi::CSRResponse>("CSRResponse")
      .Interface<httpapi::SSLUploadRequest>("SSLUploadRequest")
      .Interface<httpapi::SSLUploadResponse>("SSLUploadResponse");

  // Resellers, impersonation and the audit trail.
  m.Interface<types::ResellerLimits>("ResellerLimits")
      .Interface<types::ResellerUsage>("ResellerUsage")
      .Interface<httpapi::ResellerUsageView>("ResellerUsageResponse")
      .Interface<httpapi::CreateResellerBody>("CreateResellerBody")
      .Interface<httpapi::ImpersonateStartBody>("ImpersonateStartBody")
      .Interface<httpapi::ImpersonateStartResponse>("ImpersonateStartResponse")
      .Interface<httpapi::ImpersonateStopResponse>("ImpersonateStopResponse")
      .Interface<httpapi::ImpersonationActive>("ImpersonationActive")
      .Interface<httpapi::ImpersonationInactive>("ImpersonationInactive")
      .Interface<store::Impersonation>("ImpersonationEntry")
      .Interface<store::AuditEntry>("AuditEntry");

  // DNS zones, records and settings.
  m.Interface<store::DNSZone>("DNSZone")
      .Interface<store::DNSRecord>("DNSRecord")
      .Interface<httpapi::CreateDNSZoneBody>("CreateDNSZoneBody")
      .Interface<httpapi::CreateDNSZoneResponse>("CreateDNSZoneResponse")
      .Interface<httpapi::DNSZoneDetailResponse>("DNSZoneDetail")
      .Interface<httpapi::ResetDNSZoneResponse>("ResetDNSZoneResponse")
      .Interface<httpapi::CreateDNSRecordBody>("CreateDNSRecordBody")
      .Interface<httpapi::CreateDNSRecordResponse>("CreateDNSRecordResponse")
      .Interface<httpapi::UpdateDNSRecordBody>("UpdateDNSRecordBody")
      .Interface<httpapi::DNSJobResponse>("DNSJobResponse")
      .Interface<httpapi::InstallPowerDNSResponse>("InstallPowerDNSResponse")
      .Interface<httpapi::DNSSettingsBody>("DNSSettings");

  // Jobs and usage history.
  m.Interface<httpapi::JobView>("Job")
      .Interface<store::AggregateMetric>("MetricBucket")
      .Interface<httpapi::AccountMetricsResp>("AccountMetricsResponse")
      .Interface<httpapi::PoolMetricsResp>("PoolMetricsResponse");

  // Files, SSH keys and the SSH jail.
  m.Interface<rpc::FSEntry>("FSEntry")
      .Interface<rpc::FSListResp>("FSListing")
      .Interface<rpc::FSStatResp>("FSStat")
      .Interface<rpc::FSReadResp>("FSContent")
      .Interface<rpc::FSWriteResp>("FSWriteResult")
      .Interface<rpc::FSCopyResp>("FSCopyResult")
      .Interface<rpc::FSDeleteResp>("FSDeleteResult")
      .Interface<rpc::FSDiskUsageResp>("FSDiskUsage")
      .Interface<rpc::FSUploadFinishResp>("FSUploadResult")
      .Interface<rpc::FSZipResp>("FSZipResult")
      .Interface<rpc::FSExtractResp>("FSExtractResult")
      .Interface<httpapi::WriteContentBody>("WriteContentBody")
      .Interface<httpapi::MkdirBody>("MkdirBody")
      .Interface<httpapi::RenameBody>("RenameBody")
      .Interface<httpapi::CopyBody>("CopyBody")
      .Interface<httpapi::DeleteBody>("DeleteFilesBody")
      .Interface<httpapi::ChmodBody>("ChmodBody")
      .Interface<httpapi::ZipBody>("ZipBody")
      .Interface<httpapi::ExtractBody>("ExtractBody")
      .Interface<types::SSHKey>("SSHKey")
      .Interface<httpapi::CreateSSHKeyBody>("CreateSSHKeyBody")
      .Interface<httpapi::PatchSSHKeyBody>("PatchSSHKeyBody")
      .Interface<rpc::SSHStatusResp>("SSHStatus")
      .Interface<rpc::InstallSSHJailResp>("InstallSSHJailResult");

  // Host, settings, caches, API keys and logins.
  m.Interface<httpapi::HostQuotaStatusResp>("HostQuotaStatus")
      .Interface<httpapi::SitePagesResponse>("SitePages")
      .Interface<httpapi::PutSitePagesBody>("SitePagesBody")
      .Interface<httpapi::ObjectCacheView>("ObjectCacheState")
      .Interface<httpapi::ObjectCacheBody>("ObjectCacheBody")
      .Interface<httpapi::ObjectCacheSetResp>("ObjectCacheUpdate")
      .Interface<httpapi::APIKeyView>("APIKeyView")
      .Interface<httpapi::CreateAPIKeyBody>("CreateAPIKeyBody")
      .Interface<auth::LoginRequest>("LoginBody")
      .Interface<auth::TOTPEnrollResponse>("TOTPEnrollResponse")
      .Interface<auth::TOTPCodeRequest>("TOTPCodeBody");
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) {
    std::cerr << "usage: vestrion-tsgen [out.ts]\n";
    return 2;
  }
  auto text = ApiRecords().Render();
  if (!text) {
    std::cerr << text.error().Message() << "\n";
    return 1;
  }
  if (argc == 1) {
    std::cout << *text;
    return 0;
  }
  if (auto wrote = vestrion::base::WriteFileIfChanged(argv[1], *text); !wrote) {
    std::cerr << "vestrion-tsgen: " << wrote.error().Message() << "\n";
    return 1;
  }
  return 0;
}
