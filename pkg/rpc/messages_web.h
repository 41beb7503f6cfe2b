// Request and response records of the agent methods for web serving, PHP and DNS.
// Each method X has XReq (the envelope's "params") and XResp (its "result").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/base/json.h"

namespace vestrion::rpc {

// PHPIniEntry: one php.ini override.
struct PHPIniEntry {
  std::string Name;
  std::string Value;

  friend bool operator==(const PHPIniEntry&, const PHPIniEntry&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("name", &PHPIniEntry::Name), Field("value", &PHPIniEntry::Value));
  }
};

// SuspendDomain: one domain of a suspended account.
struct SuspendDomain {
  std::string Name;
  std::string DocumentRoot;

  friend bool operator==(const SuspendDomain&, const SuspendDomain&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("name", &SuspendDomain::Name),
                              Field("document_root", &SuspendDomain::DocumentRoot));
  }
};

// DNSRecordInfo: one DNS record as the DNS server reports it.
struct DNSRecordInfo {
  std::string Name;
  std::string Type;
  uint32_t TTL = 0;
  std::string Content;

  friend bool operator==(const DNSRecordInfo&, const DNSRecordInfo&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("name", &DNSRecordInfo::Name), Field("type", &DNSRecordInfo::Type),
                              Field("ttl", &DNSRecordInfo::TTL), Field("content", &DNSRecordInfo::Content));
  }
};

// CreateDomainConfig: creates or rewrites everything that serves one domain.
struct CreateDomainConfigReq {
  std::string Domain;
  std::vector<std::string> Aliases;
  uint32_t UID = 0;
  std::string Username;
  std::string DocumentRoot;
  std::string PHPVersion;
  bool HasSSL = false;
  std::string SSLCertPath;
  std::string SSLKeyPath;
  std::vector<std::string> Extensions;
  bool WAFDisabled = false;
  bool CacheEnabled = false;
  int64_t CacheTTL = 0;
  int64_t FPMWarmWorkers = 0;
  // Suspended: the account is suspended; the domain gets the vhost of the suspended page and
  // no pool, so that re-applying a domain never brings a suspended site back.
  bool Suspended = false;

  friend bool operator==(const CreateDomainConfigReq&, const CreateDomainConfigReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(
        Field("domain", &CreateDomainConfigReq::Domain),
        Field("aliases", &CreateDomainConfigReq::Aliases, base::json::kOmitEmpty),
        Field("uid", &CreateDomainConfigReq::UID), Field("username", &CreateDomainConfigReq::Username),
        Field("document_root", &CreateDomainConfigReq::DocumentRoot),
        Field("php_version", &CreateDomainConfigReq::PHPVersion),
        Field("has_ssl", &CreateDomainConfigReq::HasSSL),
        Field("ssl_cert_path", &CreateDomainConfigReq::SSLCertPath, base::json::kOmitEmpty),
        Field("ssl_key_path", &CreateDomainConfigReq::SSLKeyPath, base::json::kOmitEmpty),
        Field("extensions", &CreateDomainConfigReq::Extensions, base::json::kOmitEmpty),
        Field("waf_disabled", &CreateDomainConfigReq::WAFDisabled, base::json::kOmitEmpty),
        Field("cache_enabled", &CreateDomainConfigReq::CacheEnabled, base::json::kOmitEmpty),
        Field("cache_ttl", &CreateDomainConfigReq::CacheTTL, base::json::kOmitEmpty),
        Field("fpm_warm_workers", &CreateDomainConfigReq::FPMWarmWorkers, base::json::kOmitEmpty),
        Field("suspended", &CreateDomainConfigReq::Suspended, base::json::kOmitEmpty));
  }
};

struct CreateDomainConfigResp {
  std::string NginxConfig;
  std::string ApacheConfig;
  std::string PHPFPMPool;
  std::string PHPFPMSocket;

  friend bool operator==(const CreateDomainConfigResp&, const CreateDomainConfigResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("nginx_config", &CreateDomainConfigResp::NginxConfig),
                              Field("apache_config", &CreateDomainConfigResp::ApacheConfig),
                              Field("phpfpm_pool", &CreateDomainConfigResp::PHPFPMPool),
                              Field("phpfpm_socket", &CreateDomainConfigResp::PHPFPMSocket));
  }
};

// RemoveDomainConfig: removes a domain's nginx and Apache vhosts and the account's pool for the given PHP
// version, or all of the account's pools when no version is given. KeepPool leaves the pools alone: other
// domains of the account still run on them. It is left out when false, so an older panel's request reads
// as before.
struct RemoveDomainConfigReq {
  std::string Domain;
  uint32_t UID = 0;
  std::string PHPVersion;
  bool KeepPool = false;

  friend bool operator==(const RemoveDomainConfigReq&, const RemoveDomainConfigReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("domain", &RemoveDomainConfigReq::Domain),
                              Field("uid", &RemoveDomainConfigReq::UID),
                              Field("php_version", &RemoveDomainConfigReq::PHPVersion),
                              Field("keep_pool", &RemoveDomainConfigReq::KeepPool, base::json::kOmitEmpty));
  }
};

struct RemoveDomainConfigResp {
  friend bool operator==(const RemoveDomainConfigResp&, const RemoveDomainConfigResp&) = default;
  static constexpr auto JsonFields() { return base::json::Fields(); }
};

// RemoveAccountPools: removes every PHP-FPM pool of the account, on every PHP version, whatever its
// domains; an account without pools succeeds with no versions. The account's removal sends it, also
// again after a removal that stopped half-way.
struct RemoveAccountPoolsReq {
  uint32_t UID = 0;

  friend bool operator==(const RemoveAccountPoolsReq&, const RemoveAccountPoolsReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("uid", &RemoveAccountPoolsReq::UID));
  }
};

struct RemoveAccountPoolsResp {
  std::vector<std::string> Versions;  // the versions whose pool was removed

  friend bool operator==(const RemoveAccountPoolsResp&, const RemoveAccountPoolsResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(
        Field("versions", &RemoveAccountPoolsResp::Versions, base::json::kNullWhenEmpty));
  }
};

// SetPHPVersion: moves a domain to another PHP version.
struct SetPHPVersionReq {
  std::string Domain;
  uint32_t UID = 0;
  std::string Username;
  std::string OldVersion;
  std::string NewVersion;
  std::string DocumentRoot;
  bool RemoveOldPool = false;
  std::vector<std::string> Extensions;
  int64_t FPMWarmWorkers = 0;
  bool Suspended = false;  // as in CreateDomainConfigReq: the vhost stays the suspended page

  friend bool operator==(const SetPHPVersionReq&, const SetPHPVersionReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(
        Field("domain", &SetPHPVersionReq::Domain), Field("uid", &SetPHPVersionReq::UID),
        Field("username", &SetPHPVersionReq::Username), Field("old_version", &SetPHPVersionReq::OldVersion),
        Field("new_version", &SetPHPVersionReq::NewVersion),
        Field("document_root", &SetPHPVersionReq::DocumentRoot),
        Field("remove_old_pool", &SetPHPVersionReq::RemoveOldPool),
        Field("extensions", &SetPHPVersionReq::Extensions, base::json::kOmitEmpty),
        Field("fpm_warm_workers", &SetPHPVersionReq::FPMWarmWorkers, base::json::kOmitEmpty),
        Field("suspended", &SetPHPVersionReq::Suspended, base::json::kOmitEmpty));
  }
};

struct SetPHPVersionResp {
  std::string PHPFPMSocket;

  friend bool operator==(const SetPHPVersionResp&, const SetPHPVersionResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("phpfpm_socket", &SetPHPVersionResp::PHPFPMSocket));
  }
};

// InstallPHP: installs one PHP version with its FPM service when it is missing.
struct InstallPHPReq {
  std::string Version;

  friend bool operator==(const InstallPHPReq&, const InstallPHPReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("version", &InstallPHPReq::Version));
  }
};

struct InstallPHPResp {
  bool AlreadyInstalled = false;

  friend bool operator==(const InstallPHPResp&, const InstallPHPResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("already_installed", &InstallPHPResp::AlreadyInstalled));
  }
};

// WebStatus: reports whether the nginx and Apache configurations pass their syntax tests, the PHP versions
// installed on the host with the one a new site gets, and, when uid and php_version are given, whether the
// account's pool file for that version exists.
struct WebStatusReq {
  uint32_t UID = 0;
  std::string PHPVersion;

  friend bool operator==(const WebStatusReq&, const WebStatusReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("uid", &WebStatusReq::UID, base::json::kOmitEmpty),
                              Field("php_version", &WebStatusReq::PHPVersion, base::json::kOmitEmpty));
  }
};

struct WebStatusResp {
  bool NginxActive = false;
  bool ApacheActive = false;
  bool PHPFPMActive = false;
  std::vector<std::string> PHPVersions;  // installed, oldest first
  std::string PHPDefault;                // the newest installed; empty when none is

  friend bool operator==(const WebStatusResp&, const WebStatusResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    using base::json::kOmitEmpty;
    return base::json::Fields(Field("nginx_active", &WebStatusResp::NginxActive),
                              Field("apache_active", &WebStatusResp::ApacheActive),
                              Field("phpfpm_active", &WebStatusResp::PHPFPMActive, kOmitEmpty),
                              Field("php_versions", &WebStatusResp::PHPVersions, kOmitEmpty),
                              Field("php_default", &WebStatusResp::PHPDefault, kOmitEmpty));
  }
};

// SetPHPExtensions: sets the PHP extensions of the account's existing pool for one version.
struct SetPHPExtensionsReq {
  uint32_t UID = 0;
  std::string Username;
  std::string PHPVersion;
  std::vector<std::string> Extensions;

  friend bool operator==(const SetPHPExtensionsReq&, const SetPHPExtensionsReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("uid", &SetPHPExtensionsReq::UID),
                              Field("username", &SetPHPExtensionsReq::Username),
                              Field("php_version", &SetPHPExtensionsReq::PHPVersion),
                              Field("extensions", &SetPHPExtensionsReq::Extensions));
  }
};

struct SetPHPExtensionsResp {
  std::vector<std::string> Loaded;

  friend bool operator==(const SetPHPExtensionsResp&, const SetPHPExtensionsResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("loaded", &SetPHPExtensionsResp::Loaded));
  }
};

// SetWebSuspended: with suspended true, rewrites each listed domain's Apache vhost to the suspended page and
// removes all of the account's PHP-FPM pools; with suspended false it changes nothing (the panel lifts a
// suspension by sending CreateDomainConfig for each domain).
struct SetWebSuspendedReq {
  uint32_t UID = 0;
  bool Suspended = false;
  std::string Username;
  std::vector<SuspendDomain> Domains;

  friend bool operator==(const SetWebSuspendedReq&, const SetWebSuspendedReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("uid", &SetWebSuspendedReq::UID),
                              Field("suspended", &SetWebSuspendedReq::Suspended),
                              Field("username", &SetWebSuspendedReq::Username, base::json::kOmitEmpty),
                              Field("domains", &SetWebSuspendedReq::Domains, base::json::kOmitEmpty));
  }
};

struct SetWebSuspendedResp {
  friend bool operator==(const SetWebSuspendedResp&, const SetWebSuspendedResp&) = default;
  static constexpr auto JsonFields() { return base::json::Fields(); }
};

// WritePanelAutohost: writes the nginx vhost through which the panel's own host name reaches the panel.
struct WritePanelAutohostReq {
  std::string Hostname;
  bool HasSSL = false;
  std::string SSLCertPath;
  std::string SSLKeyPath;
  std::string BackendAddr;

  friend bool operator==(const WritePanelAutohostReq&, const WritePanelAutohostReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(
        Field("hostname", &WritePanelAutohostReq::Hostname), Field("has_ssl", &WritePanelAutohostReq::HasSSL),
        Field("ssl_cert_path", &WritePanelAutohostReq::SSLCertPath, base::json::kOmitEmpty),
        Field("ssl_key_path", &WritePanelAutohostReq::SSLKeyPath, base::json::kOmitEmpty),
        Field("backend_addr", &WritePanelAutohostReq::BackendAddr, base::json::kOmitEmpty));
  }
};

struct WritePanelAutohostResp {
  std::string NginxConfig;

  friend bool operator==(const WritePanelAutohostResp&, const WritePanelAutohostResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("nginx_config", &WritePanelAutohostResp::NginxConfig));
  }
};

// WriteSitePages: stores the HTML of the page shown for suspended sites and of the default index page placed
// in empty document roots, under "/etc/vestrion/site-pages".
struct WriteSitePagesReq {
  std::string SuspendedHTML;
  std::string DefaultIndexHTML;

  friend bool operator==(const WriteSitePagesReq&, const WriteSitePagesReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(
        Field("suspended_html", &WriteSitePagesReq::SuspendedHTML, base::json::kOmitEmpty),
        Field("default_index_html", &WriteSitePagesReq::DefaultIndexHTML, base::json::kOmitEmpty));
  }
};

struct WriteSitePagesResp {
  std::string SuspendedPath;
  std::string DefaultIndexPath;

  friend bool operator==(const WriteSitePagesResp&, const WriteSitePagesResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("suspended_path", &WriteSitePagesResp::SuspendedPath),
                              Field("default_index_path", &WriteSitePagesResp::DefaultIndexPath));
  }
};

// PurgePageCache: deletes entries of the edge page cache of one domain.
struct PurgePageCacheReq {
  std::string Domain;
  std::vector<std::string> Paths;
  bool All = false;

  friend bool operator==(const PurgePageCacheReq&, const PurgePageCacheReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("domain", &PurgePageCacheReq::Domain),
                              Field("paths", &PurgePageCacheReq::Paths, base::json::kOmitEmpty),
                              Field("all", &PurgePageCacheReq::All, base::json::kOmitEmpty));
  }
};

struct PurgePageCacheResp {
  int64_t Purged = 0;

  friend bool operator==(const PurgePageCacheResp&, const PurgePageCacheResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("purged", &PurgePageCacheResp::Purged));
  }
};

// RetuneFPMPools: rewrites every PHP-FPM pool that the account has, on every version, with new warm-worker
// and extension settings.
struct RetuneFPMPoolsReq {
  uint32_t UID = 0;
  std::string Username;
  int64_t FPMWarmWorkers = 0;
  std::vector<std::string> Extensions;

  friend bool operator==(const RetuneFPMPoolsReq&, const RetuneFPMPoolsReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("uid", &RetuneFPMPoolsReq::UID),
                              Field("username", &RetuneFPMPoolsReq::Username),
                              Field("fpm_warm_workers", &RetuneFPMPoolsReq::FPMWarmWorkers),
                              Field("extensions", &RetuneFPMPoolsReq::Extensions, base::json::kOmitEmpty));
  }
};

struct RetuneFPMPoolsResp {
  std::vector<std::string> Versions;  // null when empty, as its readers expect

  friend bool operator==(const RetuneFPMPoolsResp&, const RetuneFPMPoolsResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("versions", &RetuneFPMPoolsResp::Versions, base::json::kNullWhenEmpty));
  }
};

// SetObjectCache: turns the account's private Redis object cache on (writes its configuration, enables and
// restarts "vestrion-redis@%d.service") or off.
struct SetObjectCacheReq {
  uint32_t UID = 0;
  std::string Username;
  bool Enabled = false;
  int64_t MaxMemoryBytes = 0;

  friend bool operator==(const SetObjectCacheReq&, const SetObjectCacheReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(
        Field("uid", &SetObjectCacheReq::UID), Field("username", &SetObjectCacheReq::Username),
        Field("enabled", &SetObjectCacheReq::Enabled),
        Field("max_memory_bytes", &SetObjectCacheReq::MaxMemoryBytes, base::json::kOmitEmpty));
  }
};

struct SetObjectCacheResp {
  std::string SocketPath;

  friend bool operator==(const SetObjectCacheResp&, const SetObjectCacheResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("socket_path", &SetObjectCacheResp::SocketPath));
  }
};

// WriteWPCachePlugin: installs or removes the must-use WordPress plugin that asks the panel to purge the page
// cache when content changes; it is written as "vestrion-cache.php" in the directory "mu-plugins" inside
// "wp-content" under the document root, owned by the uid.
struct WriteWPCachePluginReq {
  uint32_t UID = 0;
  std::string DocumentRoot;
  std::string PanelURL;
  std::string Token;
  bool Remove = false;

  friend bool operator==(const WriteWPCachePluginReq&, const WriteWPCachePluginReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("uid", &WriteWPCachePluginReq::UID),
                              Field("document_root", &WriteWPCachePluginReq::DocumentRoot),
                              Field("panel_url", &WriteWPCachePluginReq::PanelURL),
                              Field("token", &WriteWPCachePluginReq::Token),
                              Field("remove", &WriteWPCachePluginReq::Remove, base::json::kOmitEmpty));
  }
};

struct WriteWPCachePluginResp {
  std::string Path;

  friend bool operator==(const WriteWPCachePluginResp&, const WriteWPCachePluginResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("path", &WriteWPCachePluginResp::Path));
  }
};

// SetPHPIniOverrides: replaces the account's php.ini overrides in every pool file that the account has.
struct SetPHPIniOverridesReq {
  uint32_t UID = 0;
  std::vector<PHPIniEntry> Entries;

  friend bool operator==(const SetPHPIniOverridesReq&, const SetPHPIniOverridesReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("uid", &SetPHPIniOverridesReq::UID),
                              Field("entries", &SetPHPIniOverridesReq::Entries));
  }
};

struct SetPHPIniOverridesResp {
  std::string Path;
  int64_t Count = 0;
  int64_t Skipped = 0;

  friend bool operator==(const SetPHPIniOverridesResp&, const SetPHPIniOverridesResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("path", &SetPHPIniOverridesResp::Path),
                              Field("count", &SetPHPIniOverridesResp::Count),
                              Field("skipped", &SetPHPIniOverridesResp::Skipped));
  }
};

// GetPHPIniOverrides: reads the account's current php.ini overrides back from its pool files.
struct GetPHPIniOverridesReq {
  uint32_t UID = 0;

  friend bool operator==(const GetPHPIniOverridesReq&, const GetPHPIniOverridesReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("uid", &GetPHPIniOverridesReq::UID));
  }
};

struct GetPHPIniOverridesResp {
  std::vector<PHPIniEntry> Entries;

  friend bool operator==(const GetPHPIniOverridesResp&, const GetPHPIniOverridesResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("entries", &GetPHPIniOverridesResp::Entries));
  }
};

// WAFSetMode: sets the engine mode of the web application firewall for the whole host; the nginx
// configuration is tested and reloaded when the mode changed, and restored when the test fails.
struct WAFSetModeReq {
  std::string Mode;

  friend bool operator==(const WAFSetModeReq&, const WAFSetModeReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("mode", &WAFSetModeReq::Mode));
  }
};

struct WAFSetModeResp {
  friend bool operator==(const WAFSetModeResp&, const WAFSetModeResp&) = default;
  static constexpr auto JsonFields() { return base::json::Fields(); }
};

// InstallPowerDNS: installs the authoritative DNS server with its database back end, configures its HTTP API
// and creates the API key when there is none; idempotent.
struct InstallPowerDNSReq {
  friend bool operator==(const InstallPowerDNSReq&, const InstallPowerDNSReq&) = default;
  static constexpr auto JsonFields() { return base::json::Fields(); }
};

struct InstallPowerDNSResp {
  bool AlreadyInstalled = false;
  std::string APIKey;

  friend bool operator==(const InstallPowerDNSResp&, const InstallPowerDNSResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("already_installed", &InstallPowerDNSResp::AlreadyInstalled),
                              Field("api_key", &InstallPowerDNSResp::APIKey, base::json::kOmitEmpty));
  }
};

// CreateDNSZone: creates a native zone with its NS set, an SOA record of the first name server and the admin
// e-mail and, when given, an A and an AAAA record at the apex; when the zone exists already, those record
// sets are replaced in it instead.
struct CreateDNSZoneReq {
  std::string Zone;
  std::vector<std::string> Nameservers;
  std::string AdminEmail;
  std::string InitialA;
  std::string InitialAAAA;

  friend bool operator==(const CreateDNSZoneReq&, const CreateDNSZoneReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("zone", &CreateDNSZoneReq::Zone),
                              Field("nameservers", &CreateDNSZoneReq::Nameservers),
                              Field("admin_email", &CreateDNSZoneReq::AdminEmail),
                              Field("initial_a", &CreateDNSZoneReq::InitialA, base::json::kOmitEmpty),
                              Field("initial_aaaa", &CreateDNSZoneReq::InitialAAAA, base::json::kOmitEmpty));
  }
};

struct CreateDNSZoneResp {
  friend bool operator==(const CreateDNSZoneResp&, const CreateDNSZoneResp&) = default;
  static constexpr auto JsonFields() { return base::json::Fields(); }
};

// DeleteDNSZone: deletes a zone; a zone that does not exist is no error.
struct DeleteDNSZoneReq {
  std::string Zone;

  friend bool operator==(const DeleteDNSZoneReq&, const DeleteDNSZoneReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("zone", &DeleteDNSZoneReq::Zone));
  }
};

struct DeleteDNSZoneResp {
  friend bool operator==(const DeleteDNSZoneResp&, const DeleteDNSZoneResp&) = default;
  static constexpr auto JsonFields() { return base::json::Fields(); }
};

// GetDNSZone: reads a zone with all its records.
struct GetDNSZoneReq {
  std::string Zone;

  friend bool operator==(const GetDNSZoneReq&, const GetDNSZoneReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("zone", &GetDNSZoneReq::Zone));
  }
};

struct GetDNSZoneResp {
  std::string Zone;
  uint32_t Serial = 0;
  std::vector<DNSRecordInfo> Records;

  friend bool operator==(const GetDNSZoneResp&, const GetDNSZoneResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("zone", &GetDNSZoneResp::Zone), Field("serial", &GetDNSZoneResp::Serial),
                              Field("records", &GetDNSZoneResp::Records));
  }
};

// SetDNSZoneSOA: makes the zone's SOA name its primary name server and contact address; the serial and the
// timers stay the zone's, and the server counts the serial up for the change.
struct SetDNSZoneSOAReq {
  std::string Zone;
  std::string PrimaryNS;
  std::string AdminEmail;

  friend bool operator==(const SetDNSZoneSOAReq&, const SetDNSZoneSOAReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("zone", &SetDNSZoneSOAReq::Zone),
                              Field("primary_ns", &SetDNSZoneSOAReq::PrimaryNS),
                              Field("admin_email", &SetDNSZoneSOAReq::AdminEmail));
  }
};

struct SetDNSZoneSOAResp {
  friend bool operator==(const SetDNSZoneSOAResp&, const SetDNSZoneSOAResp&) = default;
  static constexpr auto JsonFields() { return base::json::Fields(); }
};

// UpsertDNSRecord: replaces the whole record set of one name and type. Contents is the set's full
// content, so that several MX, TXT or NS records of one name live side by side; a caller that sends
// no Contents gets a set of the single Content.
struct UpsertDNSRecordReq {
  std::string Zone;
  std::string Name;
  std::string Type;
  uint32_t TTL = 0;
  std::string Content;
  std::vector<std::string> Contents;

  friend bool operator==(const UpsertDNSRecordReq&, const UpsertDNSRecordReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(
        Field("zone", &UpsertDNSRecordReq::Zone), Field("name", &UpsertDNSRecordReq::Name),
        Field("type", &UpsertDNSRecordReq::Type), Field("ttl", &UpsertDNSRecordReq::TTL),
        Field("content", &UpsertDNSRecordReq::Content),
        Field("contents", &UpsertDNSRecordReq::Contents, base::json::kOmitEmpty));
  }
};

struct UpsertDNSRecordResp {
  friend bool operator==(const UpsertDNSRecordResp&, const UpsertDNSRecordResp&) = default;
  static constexpr auto JsonFields() { return base::json::Fields(); }
};

// DeleteDNSRecord: deletes one record of a name and type. Contents is what remains of that set after
// the deletion (with TTL, 0 for the default); when it is empty the whole set goes.
struct DeleteDNSRecordReq {
  std::string Zone;
  std::string Name;
  std::string Type;
  uint32_t TTL = 0;
  std::vector<std::string> Contents;

  friend bool operator==(const DeleteDNSRecordReq&, const DeleteDNSRecordReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("zone", &DeleteDNSRecordReq::Zone),
                              Field("name", &DeleteDNSRecordReq::Name),
                              Field("type", &DeleteDNSRecordReq::Type),
                              Field("ttl", &DeleteDNSRecordReq::TTL, base::json::kOmitEmpty),
                              Field("contents", &DeleteDNSRecordReq::Contents, base::json::kOmitEmpty));
  }
};

struct DeleteDNSRecordResp {
  friend bool operator==(const DeleteDNSRecordResp&, const DeleteDNSRecordResp&) = default;
  static constexpr auto JsonFields() { return base::json::Fields(); }
};
}  // namespace vestrion::rpc

// Every record of this header; their codecs are compiled once, in messages_web_json.cpp.
#define VESTRION_RPC_WEB_RECORDS(X)        \
  X(vestrion::rpc::PHPIniEntry)            \
  X(vestrion::rpc::SuspendDomain)          \
  X(vestrion::rpc::DNSRecordInfo)          \
  X(vestrion::rpc::CreateDomainConfigReq)  \
  X(vestrion::rpc::CreateDomainConfigResp) \
  X(vestrion::rpc::RemoveDomainConfigReq)  \
  X(vestrion::rpc::RemoveDomainConfigResp) \
  X(vestrion::rpc::RemoveAccountPoolsReq)  \
  X(vestrion::rpc::RemoveAccountPoolsResp) \
  X(vestrion::rpc::SetPHPVersionReq)       \
  X(vestrion::rpc::SetPHPVersionResp)      \
  X(vestrion::rpc::InstallPHPReq)          \
  X(vestrion::rpc::InstallPHPResp)         \
  X(vestrion::rpc::WebStatusReq)           \
  X(vestrion::rpc::WebStatusResp)          \
  X(vestrion::rpc::SetPHPExtensionsReq)    \
  X(vestrion::rpc::SetPHPExtensionsResp)   \
  X(vestrion::rpc::SetWebSuspendedReq)     \
  X(vestrion::rpc::SetWebSuspendedResp)    \
  X(vestrion::rpc::WritePanelAutohostReq)  \
  X(vestrion::rpc::WritePanelAutohostResp) \
  X(vestrion::rpc::WriteSitePagesReq)      \
  X(vestrion::rpc::WriteSitePagesResp)     \
  X(vestrion::rpc::PurgePageCacheReq)      \
  X(vestrion::rpc::PurgePageCacheResp)     \
  X(vestrion::rpc::RetuneFPMPoolsReq)      \
  X(vestrion::rpc::RetuneFPMPoolsResp)     \
  X(vestrion::rpc::SetObjectCacheReq)      \
  X(vestrion::rpc::SetObjectCacheResp)     \
  X(vestrion::rpc::WriteWPCachePluginReq)  \
  X(vestrion::rpc::WriteWPCachePluginResp) \
  X(vestrion::rpc::SetPHPIniOverridesReq)  \
  X(vestrion::rpc::SetPHPIniOverridesResp) \
  X(vestrion::rpc::GetPHPIniOverridesReq)  \
  X(vestrion::rpc::GetPHPIniOverridesResp) \
  X(vestrion::rpc::WAFSetModeReq)          \
  X(vestrion::rpc::WAFSetModeResp)         \
  X(vestrion::rpc::InstallPowerDNSReq)     \
  X(vestrion::rpc::InstallPowerDNSResp)    \
  X(vestrion::rpc::CreateDNSZoneReq)       \
  X(vestrion::rpc::CreateDNSZoneResp)      \
  X(vestrion::rpc::DeleteDNSZoneReq)       \
  X(vestrion::rpc::DeleteDNSZoneResp)      \
  X(vestrion::rpc::GetDNSZoneReq)          \
  X(vestrion::rpc::GetDNSZoneResp)         \
  X(vestrion::rpc::SetDNSZoneSOAReq)       \
  X(vestrion::rpc::SetDNSZoneSOAResp)      \
  X(vestrion::rpc::UpsertDNSRecordReq)     \
  X(vestrion::rpc::UpsertDNSRecordResp)    \
  X(vestrion::rpc::DeleteDNSRecordReq)     \
  X(vestrion::rpc::DeleteDNSRecordResp)
VESTRION_RPC_WEB_RECORDS(VESTRION_JSON_EXTERN)
