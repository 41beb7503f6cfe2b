// Request and response records of the Web handler group, the agent methods for web serving: domain
// configurations, PHP-FPM pools, the page cache, site pages and the object cache. Each method X has XReq
// (the envelope's "params") and XResp (its "result").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/base/json.h"

namespace vestrion::rpc {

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

// ListPHPModules: the catalogue extensions of one PHP version as the host's PHP files show them: installed
// (an ini file in mods-available) and loaded by every FPM pool (an ini link in fpm/conf.d), in catalogue
// order.
struct ListPHPModulesReq {
  std::string PHPVersion;

  friend bool operator==(const ListPHPModulesReq&, const ListPHPModulesReq&) = default;
  static constexpr auto JsonFields() {
    return base::json::Fields(base::json::Field("php_version", &ListPHPModulesReq::PHPVersion));
  }
};

struct ListPHPModulesResp {
  std::vector<std::string> Installed;
  std::vector<std::string> Everywhere;

  friend bool operator==(const ListPHPModulesResp&, const ListPHPModulesResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("installed", &ListPHPModulesResp::Installed),
                              Field("everywhere", &ListPHPModulesResp::Everywhere));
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

// WritePanelAutohost: writes the nginx vhost through which the panel's own host name reaches the panel;
// it also answers for the mail host name, when given, where webmail's sign-on lands. FrontKey, when
// given, is sent with every request the vhost forwards, so that the panel believes its X-Real-IP.
struct WritePanelAutohostReq {
  std::string Hostname;
  bool HasSSL = false;
  std::string SSLCertPath;
  std::string SSLKeyPath;
  std::string BackendAddr;
  std::string MailHostname;
  std::string FrontKey;

  friend bool operator==(const WritePanelAutohostReq&, const WritePanelAutohostReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(
        Field("hostname", &WritePanelAutohostReq::Hostname), Field("has_ssl", &WritePanelAutohostReq::HasSSL),
        Field("ssl_cert_path", &WritePanelAutohostReq::SSLCertPath, base::json::kOmitEmpty),
        Field("ssl_key_path", &WritePanelAutohostReq::SSLKeyPath, base::json::kOmitEmpty),
        Field("backend_addr", &WritePanelAutohostReq::BackendAddr, base::json::kOmitEmpty),
        Field("mail_hostname", &WritePanelAutohostReq::MailHostname, base::json::kOmitEmpty),
        Field("front_key", &WritePanelAutohostReq::FrontKey, base::json::kOmitEmpty));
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

}  // namespace vestrion::rpc

// Every record of this header, in order; their codecs are compiled once, in messages_web_json.cpp.
#define VESTRION_RPC_WEB_RECORDS(X)        \
  X(vestrion::rpc::SuspendDomain)          \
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
  X(vestrion::rpc::ListPHPModulesReq)      \
  X(vestrion::rpc::ListPHPModulesResp)     \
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
  X(vestrion::rpc::WriteWPCachePluginResp)
VESTRION_RPC_WEB_RECORDS(VESTRION_JSON_EXTERN)
