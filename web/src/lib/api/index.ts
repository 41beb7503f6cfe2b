// One operation per panel API route, grouped by resource.
import { Client, type RequestOptions } from './client';
import type * as T from './types';

export * from './client';
export type * from './types';

export const client = new Client();

type Signal = Pick<RequestOptions, 'signal'>;

export const api = {
  auth: {
    login: (username: string, password: string, totp?: string) =>
      client.post<T.Account>(
        '/api/auth/login',
        (totp ? { username, password, totp } : { username, password }) satisfies T.LoginBody,
        { silent: true }
      ),
    logout: () => client.post<void>('/api/auth/logout', undefined, { silent: true }),
    me: (opts?: Signal) => client.get<T.Account>('/api/auth/me', { ...opts, silent: true }),
    totpEnroll: () => client.post<T.TOTPEnrollResponse>('/api/auth/totp/enroll'),
    totpConfirm: (code: string) =>
      client.post<void>('/api/auth/totp/confirm', { code } satisfies T.TOTPCodeBody),
    totpDisable: (code: string) =>
      client.post<void>('/api/auth/totp/disable', { code } satisfies T.TOTPCodeBody)
  },

  accounts: {
    list: (username?: string, opts?: Signal) =>
      client.get<T.Account[]>('/api/accounts', { ...opts, query: { username } }),
    get: (id: number, opts?: Signal) => client.get<T.Account>(`/api/accounts/${id}`, opts),
    status: (id: number, opts?: Signal) =>
      client.get<T.AccountStatus>(`/api/accounts/${id}/status`, opts),
    create: (body: T.CreateAccountBody) => client.post<T.CreateAccountResponse>('/api/accounts', body),
    setPackage: (id: number, packageId: number) =>
      client.patch<T.JobIdResponse>(`/api/accounts/${id}`, {
        package_id: packageId
      } satisfies T.UpdateLimitsBody),
    remove: (id: number) => client.del<T.JobIdResponse>(`/api/accounts/${id}`),
    suspend: (id: number) => client.post<T.SuspendResponse>(`/api/accounts/${id}/suspend`),
    unsuspend: (id: number) => client.post<T.SuspendResponse>(`/api/accounts/${id}/unsuspend`),
    setWAF: (id: number, enabled: boolean) =>
      client.put<T.AccountWAFAnswer>(`/api/accounts/${id}/waf`, { enabled } satisfies T.AccountWAFBody),
    setMalwareWatch: (id: number, enabled: boolean) =>
      client.put<T.MalwareWatchState>(`/api/accounts/${id}/malware/watch`, { enabled } satisfies T.MalwareWatchBody)
  },

  packages: {
    list: (opts?: Signal) => client.get<T.Package[]>('/api/packages', opts),
    get: (id: number, opts?: Signal) => client.get<T.Package>(`/api/packages/${id}`, opts),
    create: (body: T.PackageBody) => client.post<T.Package>('/api/packages', body),
    update: (id: number, body: T.PackageBody) => client.patch<T.Package>(`/api/packages/${id}`, body),
    remove: (id: number) => client.del<void>(`/api/packages/${id}`),
    exportAll: () => client.post<T.PackageExport>('/api/packages/export'),
    importBlob: (blob: string) => client.post<T.PackageImportResult>('/api/packages/import', { blob })
  },

  jobs: {
    get: (id: number, opts?: Signal) => client.get<T.Job>(`/api/jobs/${id}`, opts),
    list: (q: T.JobQuery = {}, opts?: Signal) =>
      client.get<T.Job[]>('/api/jobs', {
        ...opts,
        query: { account_id: q.account_id, kind: q.kind?.join(','), limit: q.limit }
      })
  },

  // Foreign source servers and the migration runs from them; kind "da" is DirectAdmin, "whm" cPanel/WHM.
  migrate: {
    servers: (kind: T.SourceKind, opts?: Signal) =>
      client.get<T.SourceServer[] | null>(`/api/${kind}/servers`, opts),
    server: (kind: T.SourceKind, id: number, opts?: Signal) =>
      client.get<T.SourceServer>(`/api/${kind}/servers/${id}`, opts),
    register: (kind: T.SourceKind, body: T.DAServerCreateBody | T.WHMServerCreateBody) =>
      client.post<T.SourceServer>(`/api/${kind}/servers`, body),
    removeServer: (kind: T.SourceKind, id: number) => client.del<void>(`/api/${kind}/servers/${id}`),
    probe: (kind: T.SourceKind, id: number, body?: T.ProbeBody) =>
      client.post<T.DAProbe & T.WHMProbe>(`/api/${kind}/servers/${id}/probe`, body ?? {}),
    accounts: (kind: T.SourceKind, id: number, opts?: Signal) =>
      client.get<(T.DAUser | T.WHMAccount)[] | null>(`/api/${kind}/servers/${id}/accounts`, opts),
    packages: (kind: T.SourceKind, id: number, opts?: Signal) =>
      client.get<(T.DAPackage | T.WHMPackage)[] | null>(`/api/${kind}/servers/${id}/packages`, opts),
    start: (kind: T.SourceKind, body: T.DAMigrationCreateBody | T.WHMMigrationCreateBody) =>
      client.post<T.MigrationCreated>(`/api/${kind}/migrations`, body),
    run: (kind: T.SourceKind, id: number, opts?: Signal) =>
      client.get<T.DAMigration & Partial<T.WHMMigration>>(`/api/${kind}/migrations/${id}`, opts),
    items: (kind: T.SourceKind, id: number, opts?: Signal) =>
      client.get<T.MigrationItem[] | null>(`/api/${kind}/migrations/${id}/items`, opts),
    act: (kind: T.SourceKind, id: number, action: 'pause' | 'resume' | 'cancel') =>
      client.post<void>(`/api/${kind}/migrations/${id}/${action}`),
    retry: (kind: T.SourceKind, id: number, itemId: number) =>
      client.post<void>(`/api/${kind}/migrations/${id}/items/${itemId}/retry`)
  },

  archives: {
    list: (accountId: number, opts?: Signal) =>
      client.get<T.ArchiveBuild[] | null>(`/api/accounts/${accountId}/archives`, opts),
    build: (accountId: number, body: Partial<T.ArchiveBuildComponents> = {}) =>
      client.post<T.ArchiveBuild>(`/api/accounts/${accountId}/archives`, body),
    get: (id: number, opts?: Signal) => client.get<T.ArchiveBuild>(`/api/archives/${id}`, opts),
    downloadUrl: (id: number) => `/api/archives/${id}/download`,
    restore: (id: number, body: Partial<T.ArchiveRestoreBody>) =>
      client.post<T.ArchiveQueued>(`/api/archives/${id}/restore`, body),
    remove: (id: number) => client.del<void>(`/api/archives/${id}`),
    importInto: (accountId: number, form: FormData) =>
      client.post<T.ArchiveImportQueued>(`/api/accounts/${accountId}/archives/import`, undefined, { form }),
    inspect: (form: FormData) => client.post<T.ArchiveInspectSummary>('/api/archives/inspect', undefined, { form }),
    inspectUrl: (body: T.ArchiveURLInspectBody) =>
      client.post<T.ArchiveURLInspectSummary>('/api/archives/inspect-from-url', body),
    importAsNewUrl: '/api/archives/import-as-new',
    importFromUrlUrl: '/api/archives/import-from-url'
  },

  dr: {
    eligibility: (opts?: Signal) => client.get<T.DREligibility>('/api/dr/eligibility', opts),
    probe: (body: T.DRReq) => client.post<T.DRProbe>('/api/dr/probe', body),
    start: (body: T.DRReq) => client.post<T.DRStarted>('/api/dr/start', body),
    // The run of that id, else the latest.
    status: (id?: number, opts?: Signal) =>
      client.get<T.DRStatus>('/api/dr/status', { ...opts, query: { id } })

  },

  backups: {
    destinations: (opts?: Signal) => client.get<T.BackupDestination[]>('/api/backups/destinations', opts),
    createDestination: (body: Partial<T.BackupDestinationBody>) =>
      client.post<T.BackupCreated>('/api/backups/destinations', body),
    removeDestination: (id: number) => client.del<void>(`/api/backups/destinations/${id}`),
    testDestination: (id: number) => client.post<T.BackupTestResult>(`/api/backups/destinations/${id}/test`),
    testDraft: (body: Partial<T.BackupDestinationBody>) =>
      client.post<T.BackupTestResult>('/api/backups/destinations/test', body),
    jobs: (opts?: Signal) => client.get<T.BackupJob[] | null>('/api/backups/jobs', opts),
    createJob: (body: Partial<T.BackupJobBody>) => client.post<T.BackupJob>('/api/backups/jobs', body),
    removeJob: (id: number) => client.del<void>(`/api/backups/jobs/${id}`),
    runJob: (id: number) => client.post<T.BackupRunStarted>(`/api/backups/jobs/${id}/run`),
    runs: (id: number, opts?: Signal) => client.get<T.BackupJobRun[] | null>(`/api/backups/jobs/${id}/runs`, opts),
    snapshots: (accountId: number, opts?: Signal) =>
      client.get<T.BackupSnapshot[] | null>(`/api/accounts/${accountId}/backups`, opts),
    restore: (accountId: number, snapshotId: string, body: Partial<T.BackupRestoreBody> = {}) =>
      client.post<T.BackupRestoreStarted>(
        `/api/accounts/${accountId}/backups/${encodeURIComponent(snapshotId)}/restore`,
        body
      ),
    restoreRuns: (accountId: number, opts?: Signal) =>
      client.get<T.BackupRestoreRun[] | null>(`/api/accounts/${accountId}/backups/restore-runs`, {
        ...opts,
        query: { limit: 20 }
      }),
    contents: (accountId: number, snapshotId: string, path = '', opts?: Signal) =>
      client.get<T.BackupPathsContents | T.BackupDatabasesContents | T.BackupContentsUnreadable>(
        `/api/accounts/${accountId}/backups/${encodeURIComponent(snapshotId)}/contents`,
        { ...opts, query: { path: path || undefined } }
      ),
    overrides: (accountId: number, opts?: Signal) =>
      client.get<T.BackupOverrides>(`/api/accounts/${accountId}/backups/overrides`, opts),
    setOverrides: (accountId: number, body: Record<string, boolean | null>) =>
      client.put<T.BackupStatusOK>(`/api/accounts/${accountId}/backups/overrides`, body)
  },

  security: {
    wafMode: (opts?: Signal) => client.get<T.WAFMode>('/api/security/waf', opts),
    setWAFMode: (mode: string) => client.put<T.WAFMode>('/api/security/waf', { mode } satisfies T.WAFMode),
    crowdsecDecisions: (opts?: Signal) =>
      client.get<T.CrowdSecDecisions>('/api/security/crowdsec/decisions', opts),
    malwareAutomation: (opts?: Signal) =>
      client.get<T.MalwareAutomation>('/api/security/malware-automation', opts),
    setMalwareAutomation: (body: T.MalwareAutomationBody) =>
      client.put<T.MalwareAutomation>('/api/security/malware-automation', body)
  },

  metrics: {
    account: (id: number, range: T.MetricsRange, opts?: Signal) =>
      client.get<T.MetricsResponse>(`/api/metrics/accounts/${id}`, { ...opts, query: { range } }),
    pool: (range: T.MetricsRange, opts?: Signal) =>
      client.get<T.MetricsResponse>('/api/metrics/pool', { ...opts, query: { range } })
  },

  resellers: {
    create: (body: T.CreateResellerBody) => client.post<T.Account>('/api/resellers', body),
    limits: (id: number, opts?: Signal) =>
      client.get<T.ResellerLimits>(`/api/resellers/${id}/limits`, opts),
    setLimits: (id: number, limits: T.ResellerLimits) =>
      client.put<T.ResellerLimits>(`/api/resellers/${id}/limits`, limits),
    usage: (id: number, opts?: Signal) =>
      client.get<T.ResellerUsageResponse>(`/api/resellers/${id}/usage`, opts)
  },

  impersonate: {
    start: (targetAccountId: number, reason: string) =>
      client.post<T.ImpersonateStartResponse>('/api/impersonate/start', {
        target_account_id: targetAccountId,
        reason
      } satisfies T.ImpersonateStartBody),
    stop: () => client.post<T.ImpersonateStopResponse>('/api/impersonate/stop'),
    status: (opts?: Signal) => client.get<T.ImpersonationStatus>('/api/impersonate/status', opts),
    history: (opts?: Signal) => client.get<T.ImpersonationEntry[]>('/api/impersonate/history', opts)
  },

  audit: {
    list: (q: T.AuditQuery, opts?: Signal) =>
      client.get<T.AuditEntry[]>('/api/audit', { ...opts, query: { ...q } })
  },

  host: {
    quotaStatus: (opts?: Signal) => client.get<T.HostQuotaStatus>('/api/host/quota-status', opts)
  },

  system: {
    sitePages: (opts?: Signal) => client.get<T.SitePages>('/api/system/site-pages', opts),
    setSitePages: (suspendedHTML: string, defaultIndexHTML: string) =>
      client.put<void>('/api/system/site-pages', {
        suspended_html: suspendedHTML,
        default_index_html: defaultIndexHTML
      } satisfies T.SitePagesBody)
  },

  nodes: {
    list: (opts?: Signal) => client.get<T.MailNode[]>('/api/nodes', opts),
    // A node's refusal of the pairing is a 401 of its own ("pair_failed"), not the session's end.
    pair: (body: T.PairNodeBody) =>
      client.post<T.PairNodeResponse>('/api/nodes/pair', body, { silent: true }),
    probe: (id: number) => client.post<T.NodeStatus>(`/api/nodes/${id}/probe`),
    unpair: (id: number) => client.post<void>(`/api/nodes/${id}/unpair`)
  },

  apiKeys: {
    list: (opts?: Signal) => client.get<T.APIKey[]>('/api/api-keys', opts),
    create: (name: string) =>
      client.post<T.CreatedAPIKey>('/api/api-keys', { name } satisfies T.CreateAPIKeyBody),
    revoke: (id: number) => client.del<void>(`/api/api-keys/${id}`)
  },

  files: {
    list: (accountId: number, path: string, opts?: Signal) =>
      client.get<T.FSListing>(`/api/accounts/${accountId}/files`, { ...opts, query: { path } }),
    stat: (accountId: number, path: string) =>
      client.get<T.FSStat>(`/api/accounts/${accountId}/files/stat`, { query: { path } }),
    read: (accountId: number, path: string) =>
      client.get<T.FSContent>(`/api/accounts/${accountId}/files/content`, { query: { path } }),
    write: (accountId: number, body: T.WriteContentBody) =>
      client.put<T.FSWriteResult>(`/api/accounts/${accountId}/files/content`, body),
    mkdir: (accountId: number, body: T.MkdirBody) => client.post<void>(`/api/accounts/${accountId}/files/mkdir`, body),
    rename: (accountId: number, body: T.RenameBody) =>
      client.post<void>(`/api/accounts/${accountId}/files/rename`, body),
    copy: (accountId: number, body: T.CopyBody) =>
      client.post<T.FSCopyResult>(`/api/accounts/${accountId}/files/copy`, body),
    remove: (accountId: number, body: T.DeleteFilesBody) =>
      client.post<T.FSDeleteResult>(`/api/accounts/${accountId}/files/delete`, body),
    chmod: (accountId: number, body: T.ChmodBody) => client.post<void>(`/api/accounts/${accountId}/files/chmod`, body),
    zip: (accountId: number, body: T.ZipBody) => client.post<T.FSZipResult>(`/api/accounts/${accountId}/files/zip`, body),
    extract: (accountId: number, body: T.ExtractBody) =>
      client.post<T.FSExtractResult>(`/api/accounts/${accountId}/files/extract`, body),
    // The first names of an archive's entries: what an extraction puts into its folder.
    zipEntries: (accountId: number, path: string) =>
      client.get<T.FSZipEntries>(`/api/accounts/${accountId}/files/zip-entries`, { query: { path } }),
    diskUsage: (accountId: number, path: string) =>
      client.get<T.FSDiskUsage>(`/api/accounts/${accountId}/files/disk_usage`, { query: { path } })
  },

  sshKeys: {
    list: (accountId: number, opts?: Signal) => client.get<T.SSHKey[]>(`/api/accounts/${accountId}/ssh-keys`, opts),
    create: (accountId: number, body: T.CreateSSHKeyBody) =>
      client.post<T.SSHKey>(`/api/accounts/${accountId}/ssh-keys`, body),
    setRevoked: (accountId: number, keyId: number, revoked: boolean) =>
      client.patch<void>(`/api/accounts/${accountId}/ssh-keys/${keyId}`, { revoked } satisfies T.PatchSSHKeyBody),
    remove: (accountId: number, keyId: number) => client.del<void>(`/api/accounts/${accountId}/ssh-keys/${keyId}`)
  },

  ssh: {
    status: (opts?: Signal) => client.get<T.SSHStatus>('/api/ssh/status', opts),
    install: () => client.post<T.InstallSSHJailResult>('/api/ssh/install')
  },

  databases: {
    list: (accountId?: number, opts?: Signal) =>
      client.get<T.MariaDBDatabase[]>('/api/databases', { ...opts, query: { account_id: accountId } }),
    get: (id: number, opts?: Signal) => client.get<T.MariaDBDatabase>(`/api/databases/${id}`, opts),
    create: (body: T.CreateDatabaseBody) => client.post<T.CreateDatabaseResponse>('/api/databases', body),
    remove: (id: number) => client.del<T.DBJobResponse>(`/api/databases/${id}`),
    grants: (id: number, opts?: Signal) => client.get<T.MariaDBGrantDetail[]>(`/api/databases/${id}/grants`, opts),
    grant: (id: number, body: T.CreateGrantBody) => client.post<T.MariaDBGrant>(`/api/databases/${id}/grants`, body),
    revoke: (id: number, userId: number) => client.del<void>(`/api/databases/${id}/grants/${userId}`),
    wizard: (body: T.DBWizardBody) => client.post<T.DBWizardResponse>('/api/dbwizard', body)
  },

  dbUsers: {
    list: (accountId: number, opts?: Signal) =>
      client.get<T.MariaDBUser[]>('/api/dbusers', { ...opts, query: { account_id: accountId } }),
    create: (body: T.CreateDBUserNamedBody) => client.post<T.CreateDBUserNamedResponse>('/api/dbusers', body),
    setPassword: (id: number, password: string) =>
      client.patch<void>(`/api/dbusers/${id}/password`, { password } satisfies T.DBPasswordBody),
    remove: (id: number) => client.del<void>(`/api/dbusers/${id}`),
    signon: (id: number) => client.post<T.SignonResponse>(`/api/dbusers/${id}/phpmyadmin-signon`),
    primary: (accountId: number, opts?: Signal) => client.get<T.MariaDBUser>(`/api/accounts/${accountId}/dbuser`, opts),
    createPrimary: (accountId: number) => client.post<T.CreateDBUserResponse>(`/api/accounts/${accountId}/dbuser`)
  },

  phpMyAdmin: {
    status: (opts?: Signal) => client.get<T.PhpMyAdminStatus>('/api/phpmyadmin/status', opts),
    install: (serverHostname = '') =>
      client.post<T.InstallPhpMyAdminResult>('/api/phpmyadmin/install', {
        server_hostname: serverHostname
      } satisfies T.InstallPhpMyAdminBody)
  },

  mongodb: {
    status: (opts?: Signal) => client.get<T.MongoStatus>('/api/mongodb/status', opts)
  },

  crons: {
    list: (accountId: number, opts?: Signal) => client.get<T.ListedCron[]>(`/api/accounts/${accountId}/crons`, opts),
    create: (accountId: number, body: T.CronWriteBody) =>
      client.post<T.AccountCron>(`/api/accounts/${accountId}/crons`, body),
    update: (accountId: number, cronId: number, body: T.CronUpdateBody) =>
      client.put<T.AccountCron>(`/api/accounts/${accountId}/crons/${cronId}`, body),
    remove: (accountId: number, cronId: number) => client.del<void>(`/api/accounts/${accountId}/crons/${cronId}`)
  },

  phpExtensions: {
    catalog: (opts?: Signal) => client.get<T.PHPExtension[]>('/api/php/extensions', opts),
    get: (accountId: number, opts?: Signal) =>
      client.get<T.AccountPHPExtensions>(`/api/accounts/${accountId}/php-extensions`, opts),
    set: (accountId: number, extensions: string[]) =>
      client.put<T.SetPHPExtensionsAnswer>(`/api/accounts/${accountId}/php-extensions`, {
        extensions
      } satisfies T.SetPHPExtensionsBody)
  },

  phpIni: {
    directives: (opts?: Signal) => client.get<T.PHPDirectiveInfo[]>('/api/php/directives', opts),
    get: (accountId: number, opts?: Signal) => client.get<T.PHPIniOverrides>(`/api/accounts/${accountId}/php-ini`, opts),
    set: (accountId: number, entries: T.PHPIniEntry[]) =>
      client.put<T.SetPHPIniResult>(`/api/accounts/${accountId}/php-ini`, { entries } satisfies T.SetPHPIniBody)
  },

  installer: {
    catalog: (opts?: Signal) => client.get<T.InstallerCatalogEntry[]>('/api/installer/catalog', opts),
    list: (opts?: Signal) => client.get<T.ScriptInstall[]>('/api/installer/installs', opts),
    get: (id: number, opts?: Signal) => client.get<T.ScriptInstall>(`/api/installer/installs/${id}`, opts),
    checkWordPress: (opts?: Signal) => client.get<T.WordPressHostReadiness>('/api/installer/wordpress/check', opts),
    installWordPress: (body: T.InstallWordPressBody) =>
      client.post<T.InstallWordPressResponse>('/api/installer/wordpress', body),
    stage: (id: number) => client.post<T.StageWordPressResponse>(`/api/installer/installs/${id}/stage`),
    promote: (id: number, keepBackup: boolean) =>
      client.post<T.PromoteWordPressResponse>(`/api/installer/installs/${id}/promote`, {
        keep_backup: keepBackup
      } satisfies T.PromoteWordPressBody),
    remove: (id: number) => client.del<void>(`/api/installer/installs/${id}`)
  },

  malware: {
    scans: (accountId: number, opts?: Signal) =>
      client.get<T.MalwareScan[]>(`/api/accounts/${accountId}/malware/scans`, opts),
    scan: (accountId: number) => client.post<T.MalwareScanStarted>(`/api/accounts/${accountId}/malware/scan`),
    scanDetail: (accountId: number, scanId: number, opts?: Signal) =>
      client.get<T.MalwareScanDetail>(`/api/accounts/${accountId}/malware/scans/${scanId}`, opts),
    quarantine: (accountId: number, opts?: Signal) =>
      client.get<T.MalwareQuarantine[]>(`/api/accounts/${accountId}/malware/quarantine`, opts),
    quarantineFinding: (accountId: number, findingId: number) =>
      client.post<T.MalwareQuarantined>(`/api/accounts/${accountId}/malware/findings/${findingId}/quarantine`),
    restore: (accountId: number, quarantineId: string, overwrite: boolean, restoreDetected = false) =>
      client.post<T.MalwareRestored>(
        `/api/accounts/${accountId}/malware/quarantine/${encodeURIComponent(quarantineId)}/restore`,
        { overwrite, restore_detected: restoreDetected } satisfies T.MalwareRestoreBody
      ),
    cleanRestore: (accountId: number, quarantineId: string) =>
      client.post<T.MalwareCleanRestored>(
        `/api/accounts/${accountId}/malware/quarantine/${encodeURIComponent(quarantineId)}/clean-restore`
      ),
    deleteQuarantined: (accountId: number, quarantineId: string) =>
      client.post<T.MalwareQuarantineDeleted>(
        `/api/accounts/${accountId}/malware/quarantine/${encodeURIComponent(quarantineId)}/delete`
      ),
    clean: (accountId: number, findingId: number) =>
      client.post<T.MalwareCleaned>(`/api/accounts/${accountId}/malware/findings/${findingId}/clean`),
    backupSnapshots: (accountId: number, findingId: number, opts?: Signal) =>
      client.get<T.MalwareBackupSnapshot[]>(
        `/api/accounts/${accountId}/malware/findings/${findingId}/backup-snapshots`,
        opts
      ),
    restoreBackup: (accountId: number, findingId: number, snapshotId: string) =>
      client.post<T.MalwareBackupRestored>(
        `/api/accounts/${accountId}/malware/findings/${findingId}/restore-backup`,
        { snapshot_id: snapshotId } satisfies T.MalwareRestoreBackupBody
      ),
    wpRepair: (accountId: number, findingId: number) =>
      client.post<T.MalwareWPRepair>(`/api/accounts/${accountId}/malware/findings/${findingId}/wp-repair`)
  },

  objectCache: {
    get: (accountId: number, opts?: Signal) =>
      client.get<T.ObjectCacheState>(`/api/accounts/${accountId}/object-cache`, opts),
    set: (accountId: number, enabled: boolean) =>
      client.put<T.ObjectCacheUpdate>(`/api/accounts/${accountId}/object-cache`, {
        enabled
      } satisfies T.ObjectCacheBody)
  },

  domains: {
    list: (opts?: Signal) => client.get<T.Domain[]>('/api/domains', opts),
    get: (id: number, opts?: Signal) => client.get<T.Domain>(`/api/domains/${id}`, opts),
    create: (body: T.CreateDomainBody) => client.post<T.CreateDomainResponse>('/api/domains', body),
    remove: (id: number) => client.del<T.JobIdResponse>(`/api/domains/${id}`),
    // A domain whose setup failed, set up again (on another installed version when given).
    retry: (id: number, body: T.RetryDomainBody = {}) =>
      client.post<T.CreateDomainResponse>(`/api/domains/${id}/retry`, body),
    // The PHP versions this host runs sites on, with the one a new site gets.
    phpVersions: (opts?: Signal) => client.get<T.PHPVersionsResponse>('/api/domains/php-versions', opts),
    setPHP: (id: number, php_version: string) =>
      client.patch<T.JobIdResponse>(`/api/domains/${id}/php`, { php_version } satisfies T.ChangePHPBody),
    setCache: (id: number, body: T.DomainCacheBody) =>
      client.patch<T.DomainCacheResponse>(`/api/domains/${id}/cache`, body),
    purgeCache: (id: number, body: T.PurgeCacheBody = { all: true }) =>
      client.post<T.PurgeCacheResponse>(`/api/domains/${id}/purge-cache`, body),
    installWPPlugin: (id: number) => client.post<T.WPCachePluginResponse>(`/api/domains/${id}/cache/wp-plugin`),
    removeWPPlugin: (id: number) => client.del<T.WPCachePluginResponse>(`/api/domains/${id}/cache/wp-plugin`),
    // The status answers {status: "none"} alone while the domain has no certificate row.
    ssl: (id: number, opts?: Signal) => client.get<T.SSLCertificate>(`/api/domains/${id}/ssl`, opts),
    requestSSL: (id: number) => client.post<T.JobIdResponse>(`/api/domains/${id}/ssl`),
    csr: (id: number, opts?: Signal) => client.get<T.CSRResponse>(`/api/domains/${id}/ssl/csr`, opts),
    createCSR: (id: number, body: T.CSRRequest) => client.post<T.CSRResponse>(`/api/domains/${id}/ssl/csr`, body),
    uploadSSL: (id: number, body: T.SSLUploadRequest) =>
      client.post<T.SSLUploadResponse>(`/api/domains/${id}/ssl/upload`, body)
  },

  dns: {
    zones: (opts?: Signal) => client.get<T.DNSZone[]>('/api/dns/zones', opts),
    zone: (id: number, opts?: Signal) => client.get<T.DNSZoneDetail>(`/api/dns/zones/${id}`, opts),
    removeZone: (id: number) => client.del<T.JobIdResponse>(`/api/dns/zones/${id}`),
    resetZone: (id: number) => client.post<T.ResetDNSZoneResponse>(`/api/dns/zones/${id}/reset`),
    records: (zoneId: number, opts?: Signal) =>
      client.get<T.DNSRecord[]>(`/api/dns/zones/${zoneId}/records`, opts),
    createRecord: (zoneId: number, body: T.CreateDNSRecordBody) =>
      client.post<T.CreateDNSRecordResponse>(`/api/dns/zones/${zoneId}/records`, body),
    updateRecord: (zoneId: number, id: number, body: T.UpdateDNSRecordBody) =>
      client.patch<T.JobIdResponse>(`/api/dns/zones/${zoneId}/records/${id}`, body),
    removeRecord: (zoneId: number, id: number) =>
      client.del<T.JobIdResponse>(`/api/dns/zones/${zoneId}/records/${id}`),
    install: () => client.post<T.InstallPowerDNSResponse>('/api/dns/install'),
    settings: (opts?: Signal) => client.get<T.DNSSettings>('/api/settings/dns', opts),
    setSettings: (body: T.DNSSettings) => client.put<T.DNSSettings>('/api/settings/dns', body)
  },

  mail: {
    status: (opts?: Signal) => client.get<T.MailStatusResponse>('/api/mail/status', opts),
    hostnames: (opts?: Signal) => client.get<T.MailHostnameOptions>('/api/mail/hostnames', opts),
    setHostname: (hostname: string) =>
      client.post<T.SetMailHostnameResponse>('/api/mail/hostname', { hostname } satisfies T.MailHostnameBody),
    install: (hostname?: string) =>
      client.post<T.InstallMailResponse>('/api/mail/install', (hostname ? { hostname } : {}) satisfies Partial<T.MailHostnameBody>),
    domains: (opts?: Signal) => client.get<T.MailDomain[]>('/api/mail/domains', opts),
    createDomain: (body: T.CreateMailDomainBody) => client.post<T.MailDomain>('/api/mail/domains', body),
    removeDomain: (id: number) => client.del<void>(`/api/mail/domains/${id}`),
    mailboxes: (opts?: Signal) => client.get<T.Mailbox[]>('/api/mailboxes', opts),
    mailbox: (id: number, opts?: Signal) => client.get<T.Mailbox>(`/api/mailboxes/${id}`, opts),
    createMailbox: (body: Partial<T.CreateMailboxBody>) =>
      client.post<T.CreateMailboxResponse>('/api/mailboxes', body),
    setPassword: (id: number, password: string) =>
      client.patch<void>(`/api/mailboxes/${id}/password`, { password } satisfies T.MailboxPasswordBody),
    setQuota: (id: number, quota_bytes: number) =>
      client.patch<void>(`/api/mailboxes/${id}/quota`, { quota_bytes } satisfies T.MailboxQuotaBody),
    removeMailbox: (id: number) => client.del<void>(`/api/mailboxes/${id}`),
    aliases: (domainId: number, opts?: Signal) =>
      client.get<T.MailAlias[]>(`/api/mail/domains/${domainId}/aliases`, opts),
    createAlias: (body: T.CreateMailAliasBody) => client.post<T.MailAliasAnswer>('/api/mail/aliases', body),
    updateAlias: (id: number, target: string) =>
      client.patch<T.MailAliasAnswer>(`/api/mail/aliases/${id}`, { target } satisfies T.UpdateMailAliasBody),
    removeAlias: (id: number) => client.del<void>(`/api/mail/aliases/${id}`),
    spamConfig: (domainId: number, opts?: Signal) =>
      client.get<T.SpamConfig>(`/api/mail/domains/${domainId}/spam`, opts),
    setSpamConfig: (domainId: number, body: T.PutSpamConfigBody) =>
      client.put<T.SpamConfig>(`/api/mail/domains/${domainId}/spam`, body),
    spamEntries: (domainId: number, opts?: Signal) =>
      client.get<T.SpamListEntry[]>(`/api/mail/domains/${domainId}/spam/lists`, opts),
    createSpamEntry: (domainId: number, body: T.CreateSpamEntryBody) =>
      client.post<T.SpamListEntry>(`/api/mail/domains/${domainId}/spam/lists`, body),
    removeSpamEntry: (id: number) => client.del<void>(`/api/mail/spam/lists/${id}`),
    roundcubeStatus: (opts?: Signal) => client.get<T.RoundcubeStatusResponse>('/api/mail/roundcube/status', opts),
    installRoundcube: () => client.post<T.InstallRoundcubeResponse>('/api/mail/roundcube/install'),
    installOpenDKIM: () => client.post<T.InstallStatusResponse>('/api/mail/opendkim/install'),
    installRspamd: () => client.post<T.InstallStatusResponse>('/api/mail/rspamd/install'),
    rspamdStatus: (opts?: Signal) => client.get<T.RspamdStatusResponse>('/api/mail/rspamd/status', opts),
    webmail: (id: number) => client.post<T.WebmailLoginResponse>(`/api/mailboxes/${id}/webmail`)
  }
};
