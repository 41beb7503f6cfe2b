// One operation per panel API route, grouped by resource.
import { Client, type RequestOptions } from './client';
import type {
  Account,
  AccountStatus,
  APIKey,
  AuditEntry,
  AuditQuery,
  ChangePHPBody,
  ChmodBody,
  CopyBody,
  CreateAccountBody,
  CreateSSHKeyBody,
  CreateAccountResponse,
  CreatedAPIKey,
  CreateAPIKeyBody,
  CreateDNSRecordBody,
  CreateDNSRecordResponse,
  CreateDomainBody,
  CreateDomainResponse,
  CreateResellerBody,
  CSRRequest,
  CSRResponse,
  DNSRecord,
  DNSSettings,
  DNSZone,
  DNSZoneDetail,
  DeleteFilesBody,
  Domain,
  DomainCacheBody,
  DomainCacheResponse,
  ExtractBody,
  FSContent,
  FSCopyResult,
  FSDeleteResult,
  FSDiskUsage,
  FSExtractResult,
  FSListing,
  FSStat,
  FSWriteResult,
  FSZipResult,
  SSLCertificate,
  SSLUploadRequest,
  SSLUploadResponse,
  HostQuotaStatus,
  InstallSSHJailResult,
  InstallPowerDNSResponse,
  ImpersonateStartBody,
  ImpersonateStartResponse,
  ImpersonateStopResponse,
  ImpersonationEntry,
  ImpersonationStatus,
  Job,
  JobIdResponse,
  JobQuery,
  LoginBody,
  MkdirBody,
  MetricsRange,
  MetricsResponse,
  ObjectCacheBody,
  ObjectCacheState,
  ObjectCacheUpdate,
  Package,
  PackageBody,
  PackageExport,
  PackageImportResult,
  PurgeCacheBody,
  PurgeCacheResponse,
  PatchSSHKeyBody,
  RenameBody,
  ResellerLimits,
  ResellerUsageResponse,
  ResetDNSZoneResponse,
  SitePages,
  SitePagesBody,
  SSHKey,
  SSHStatus,
  SuspendResponse,
  TOTPCodeBody,
  TOTPEnrollResponse,
  UpdateDNSRecordBody,
  UpdateLimitsBody,
  WPCachePluginResponse,
  WriteContentBody,
  ZipBody
} from './types';

export * from './client';
export type * from './types';

export const client = new Client();

type Signal = Pick<RequestOptions, 'signal'>;

export const api = {
  auth: {
    login: (username: string, password: string, totp?: string) =>
      client.post<Account>(
        '/api/auth/login',
        (totp ? { username, password, totp } : { username, password }) satisfies LoginBody,
        { silent: true }
      ),
    logout: () => client.post<void>('/api/auth/logout', undefined, { silent: true }),
    me: (opts?: Signal) => client.get<Account>('/api/auth/me', { ...opts, silent: true }),
    totpEnroll: () => client.post<TOTPEnrollResponse>('/api/auth/totp/enroll'),
    totpConfirm: (code: string) =>
      client.post<void>('/api/auth/totp/confirm', { code } satisfies TOTPCodeBody),
    totpDisable: (code: string) =>
      client.post<void>('/api/auth/totp/disable', { code } satisfies TOTPCodeBody)
  },

  accounts: {
    list: (username?: string, opts?: Signal) =>
      client.get<Account[]>('/api/accounts', { ...opts, query: { username } }),
    get: (id: number, opts?: Signal) => client.get<Account>(`/api/accounts/${id}`, opts),
    status: (id: number, opts?: Signal) =>
      client.get<AccountStatus>(`/api/accounts/${id}/status`, opts),
    create: (body: CreateAccountBody) => client.post<CreateAccountResponse>('/api/accounts', body),
    setPackage: (id: number, packageId: number) =>
      client.patch<JobIdResponse>(`/api/accounts/${id}`, {
        package_id: packageId
      } satisfies UpdateLimitsBody),
    remove: (id: number) => client.del<JobIdResponse>(`/api/accounts/${id}`),
    suspend: (id: number) => client.post<SuspendResponse>(`/api/accounts/${id}/suspend`),
    unsuspend: (id: number) => client.post<SuspendResponse>(`/api/accounts/${id}/unsuspend`),
    setWAF: (id: number, enabled: boolean) =>
      client.put<unknown>(`/api/accounts/${id}/waf`, { enabled }),
    setMalwareWatch: (id: number, enabled: boolean) =>
      client.put<unknown>(`/api/accounts/${id}/malware/watch`, { enabled })
  },

  packages: {
    list: (opts?: Signal) => client.get<Package[]>('/api/packages', opts),
    get: (id: number, opts?: Signal) => client.get<Package>(`/api/packages/${id}`, opts),
    create: (body: PackageBody) => client.post<Package>('/api/packages', body),
    update: (id: number, body: PackageBody) => client.patch<Package>(`/api/packages/${id}`, body),
    remove: (id: number) => client.del<void>(`/api/packages/${id}`),
    exportAll: () => client.post<PackageExport>('/api/packages/export'),
    importBlob: (blob: string) => client.post<PackageImportResult>('/api/packages/import', { blob })
  },

  jobs: {
    get: (id: number, opts?: Signal) => client.get<Job>(`/api/jobs/${id}`, opts),
    list: (q: JobQuery = {}, opts?: Signal) =>
      client.get<Job[]>('/api/jobs', {
        ...opts,
        query: { account_id: q.account_id, kind: q.kind?.join(','), limit: q.limit }
      })
  },

  metrics: {
    account: (id: number, range: MetricsRange, opts?: Signal) =>
      client.get<MetricsResponse>(`/api/metrics/accounts/${id}`, { ...opts, query: { range } }),
    pool: (range: MetricsRange, opts?: Signal) =>
      client.get<MetricsResponse>('/api/metrics/pool', { ...opts, query: { range } })
  },

  resellers: {
    create: (body: CreateResellerBody) => client.post<Account>('/api/resellers', body),
    limits: (id: number, opts?: Signal) =>
      client.get<ResellerLimits>(`/api/resellers/${id}/limits`, opts),
    setLimits: (id: number, limits: ResellerLimits) =>
      client.put<ResellerLimits>(`/api/resellers/${id}/limits`, limits),
    usage: (id: number, opts?: Signal) =>
      client.get<ResellerUsageResponse>(`/api/resellers/${id}/usage`, opts)
  },

  impersonate: {
    start: (targetAccountId: number, reason: string) =>
      client.post<ImpersonateStartResponse>('/api/impersonate/start', {
        target_account_id: targetAccountId,
        reason
      } satisfies ImpersonateStartBody),
    stop: () => client.post<ImpersonateStopResponse>('/api/impersonate/stop'),
    status: (opts?: Signal) => client.get<ImpersonationStatus>('/api/impersonate/status', opts),
    history: (opts?: Signal) => client.get<ImpersonationEntry[]>('/api/impersonate/history', opts)
  },

  audit: {
    list: (q: AuditQuery, opts?: Signal) =>
      client.get<AuditEntry[]>('/api/audit', { ...opts, query: { ...q } })
  },

  host: {
    quotaStatus: (opts?: Signal) => client.get<HostQuotaStatus>('/api/host/quota-status', opts)
  },

  system: {
    sitePages: (opts?: Signal) => client.get<SitePages>('/api/system/site-pages', opts),
    setSitePages: (suspendedHTML: string, defaultIndexHTML: string) =>
      client.put<void>('/api/system/site-pages', {
        suspended_html: suspendedHTML,
        default_index_html: defaultIndexHTML
      } satisfies SitePagesBody)
  },

  apiKeys: {
    list: (opts?: Signal) => client.get<APIKey[]>('/api/api-keys', opts),
    create: (name: string) =>
      client.post<CreatedAPIKey>('/api/api-keys', { name } satisfies CreateAPIKeyBody),
    revoke: (id: number) => client.del<void>(`/api/api-keys/${id}`)
  },

  files: {
    list: (accountId: number, path: string, opts?: Signal) =>
      client.get<FSListing>(`/api/accounts/${accountId}/files`, { ...opts, query: { path } }),
    stat: (accountId: number, path: string) =>
      client.get<FSStat>(`/api/accounts/${accountId}/files/stat`, { query: { path } }),
    read: (accountId: number, path: string) =>
      client.get<FSContent>(`/api/accounts/${accountId}/files/content`, { query: { path } }),
    write: (accountId: number, body: WriteContentBody) =>
      client.put<FSWriteResult>(`/api/accounts/${accountId}/files/content`, body),
    mkdir: (accountId: number, body: MkdirBody) => client.post<void>(`/api/accounts/${accountId}/files/mkdir`, body),
    rename: (accountId: number, body: RenameBody) =>
      client.post<void>(`/api/accounts/${accountId}/files/rename`, body),
    copy: (accountId: number, body: CopyBody) =>
      client.post<FSCopyResult>(`/api/accounts/${accountId}/files/copy`, body),
    remove: (accountId: number, body: DeleteFilesBody) =>
      client.post<FSDeleteResult>(`/api/accounts/${accountId}/files/delete`, body),
    chmod: (accountId: number, body: ChmodBody) => client.post<void>(`/api/accounts/${accountId}/files/chmod`, body),
    zip: (accountId: number, body: ZipBody) => client.post<FSZipResult>(`/api/accounts/${accountId}/files/zip`, body),
    extract: (accountId: number, body: ExtractBody) =>
      client.post<FSExtractResult>(`/api/accounts/${accountId}/files/extract`, body),
    diskUsage: (accountId: number, path: string) =>
      client.get<FSDiskUsage>(`/api/accounts/${accountId}/files/disk_usage`, { query: { path } })
  },

  sshKeys: {
    list: (accountId: number, opts?: Signal) => client.get<SSHKey[]>(`/api/accounts/${accountId}/ssh-keys`, opts),
    create: (accountId: number, body: CreateSSHKeyBody) =>
      client.post<SSHKey>(`/api/accounts/${accountId}/ssh-keys`, body),
    setRevoked: (accountId: number, keyId: number, revoked: boolean) =>
      client.patch<void>(`/api/accounts/${accountId}/ssh-keys/${keyId}`, { revoked } satisfies PatchSSHKeyBody),
    remove: (accountId: number, keyId: number) => client.del<void>(`/api/accounts/${accountId}/ssh-keys/${keyId}`)
  },

  ssh: {
    status: (opts?: Signal) => client.get<SSHStatus>('/api/ssh/status', opts),
    install: () => client.post<InstallSSHJailResult>('/api/ssh/install')
  },

  objectCache: {
    get: (accountId: number, opts?: Signal) =>
      client.get<ObjectCacheState>(`/api/accounts/${accountId}/object-cache`, opts),
    set: (accountId: number, enabled: boolean) =>
      client.put<ObjectCacheUpdate>(`/api/accounts/${accountId}/object-cache`, {
        enabled
      } satisfies ObjectCacheBody)
  },

  domains: {
    list: (opts?: Signal) => client.get<Domain[]>('/api/domains', opts),
    get: (id: number, opts?: Signal) => client.get<Domain>(`/api/domains/${id}`, opts),
    create: (body: CreateDomainBody) => client.post<CreateDomainResponse>('/api/domains', body),
    remove: (id: number) => client.del<JobIdResponse>(`/api/domains/${id}`),
    setPHP: (id: number, php_version: string) =>
      client.patch<JobIdResponse>(`/api/domains/${id}/php`, { php_version } satisfies ChangePHPBody),
    setCache: (id: number, body: DomainCacheBody) =>
      client.patch<DomainCacheResponse>(`/api/domains/${id}/cache`, body),
    purgeCache: (id: number, body: PurgeCacheBody = { all: true }) =>
      client.post<PurgeCacheResponse>(`/api/domains/${id}/purge-cache`, body),
    installWPPlugin: (id: number) => client.post<WPCachePluginResponse>(`/api/domains/${id}/cache/wp-plugin`),
    removeWPPlugin: (id: number) => client.del<WPCachePluginResponse>(`/api/domains/${id}/cache/wp-plugin`),
    // The status answers {status: "none"} alone while the domain has no certificate row.
    ssl: (id: number, opts?: Signal) => client.get<SSLCertificate>(`/api/domains/${id}/ssl`, opts),
    requestSSL: (id: number) => client.post<JobIdResponse>(`/api/domains/${id}/ssl`),
    csr: (id: number, opts?: Signal) => client.get<CSRResponse>(`/api/domains/${id}/ssl/csr`, opts),
    createCSR: (id: number, body: CSRRequest) => client.post<CSRResponse>(`/api/domains/${id}/ssl/csr`, body),
    uploadSSL: (id: number, body: SSLUploadRequest) =>
      client.post<SSLUploadResponse>(`/api/domains/${id}/ssl/upload`, body)
  },

  dns: {
    zones: (opts?: Signal) => client.get<DNSZone[]>('/api/dns/zones', opts),
    zone: (id: number, opts?: Signal) => client.get<DNSZoneDetail>(`/api/dns/zones/${id}`, opts),
    removeZone: (id: number) => client.del<JobIdResponse>(`/api/dns/zones/${id}`),
    resetZone: (id: number) => client.post<ResetDNSZoneResponse>(`/api/dns/zones/${id}/reset`),
    records: (zoneId: number, opts?: Signal) =>
      client.get<DNSRecord[]>(`/api/dns/zones/${zoneId}/records`, opts),
    createRecord: (zoneId: number, body: CreateDNSRecordBody) =>
      client.post<CreateDNSRecordResponse>(`/api/dns/zones/${zoneId}/records`, body),
    updateRecord: (zoneId: number, id: number, body: UpdateDNSRecordBody) =>
      client.patch<JobIdResponse>(`/api/dns/zones/${zoneId}/records/${id}`, body),
    removeRecord: (zoneId: number, id: number) =>
      client.del<JobIdResponse>(`/api/dns/zones/${zoneId}/records/${id}`),
    install: () => client.post<InstallPowerDNSResponse>('/api/dns/install'),
    settings: (opts?: Signal) => client.get<DNSSettings>('/api/settings/dns', opts),
    setSettings: (body: DNSSettings) => client.put<DNSSettings>('/api/settings/dns', body)
  }
};
