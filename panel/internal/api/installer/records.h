// The JSON bodies and answers of the installer routes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "panel/internal/store/scriptinstalls.h"
#include "pkg/base/json.h"
#include "pkg/tsgen/tsgen.h"

namespace vestrion::api::installer {

// CatalogEntry is one installable application.
struct CatalogEntry {
  std::string Kind;
  std::string Title;
  std::string Summary;
  std::string Category;
  bool NeedsDB = false;
  std::string DBEngine;
  std::string DocsURL;
  std::vector<std::string> PHPVersions;
  bool Available = false;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(
        Field("kind", &CatalogEntry::Kind), Field("title", &CatalogEntry::Title),
        Field("summary", &CatalogEntry::Summary), Field("category", &CatalogEntry::Category),
        Field("needs_db", &CatalogEntry::NeedsDB),
        Field("db_engine", &CatalogEntry::DBEngine, base::json::kOmitEmpty),
        Field("docs_url", &CatalogEntry::DocsURL), Field("php_versions", &CatalogEntry::PHPVersions),
        Field("available", &CatalogEntry::Available));
  }
};

// HostReadiness is whether this server can install WordPress now. Lacks holds the codes of
// what it lacks ("wp_cli_unavailable", "wordpress_unreachable"), which the pages word;
// Checked is false when the server could not be asked, and nothing is known.
struct HostReadiness {
  bool Checked = false;
  std::vector<std::string> Lacks;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("checked", &HostReadiness::Checked),
                              Field("lacks", &HostReadiness::Lacks));
  }
};

struct InstallWordPressBody {
  int64_t AccountID = 0;
  int64_t DomainID = 0;
  std::string Subfolder;
  std::string InstallPath;
  std::string SiteTitle;
  std::string AdminUser;
  std::string AdminPass;
  std::string AdminEmail;
  std::string DBPrefix;

  static constexpr auto JsonFields() {
    using base::json::Field;
    using base::json::kOmitEmpty;
    return base::json::Fields(Field("account_id", &InstallWordPressBody::AccountID),
                              Field("domain_id", &InstallWordPressBody::DomainID),
                              Field("subfolder", &InstallWordPressBody::Subfolder, kOmitEmpty),
                              Field("install_path", &InstallWordPressBody::InstallPath, kOmitEmpty),
                              Field("site_title", &InstallWordPressBody::SiteTitle, kOmitEmpty),
                              Field("admin_user", &InstallWordPressBody::AdminUser),
                              Field("admin_pass", &InstallWordPressBody::AdminPass, kOmitEmpty),
                              Field("admin_email", &InstallWordPressBody::AdminEmail),
                              Field("db_prefix", &InstallWordPressBody::DBPrefix, kOmitEmpty));
  }
};

// InstallResponse carries the passwords once: the panel shows them nowhere else.
struct InstallResponse {
  store::ScriptInstall Install;
  int64_t JobID = 0;
  std::string AdminPass;
  std::string DBName;
  std::string DBUser;
  std::string DBPassword;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(
        Field("install", &InstallResponse::Install), Field("job_id", &InstallResponse::JobID),
        Field("admin_pass", &InstallResponse::AdminPass), Field("db_name", &InstallResponse::DBName),
        Field("db_user", &InstallResponse::DBUser), Field("db_password", &InstallResponse::DBPassword));
  }
};

struct StageResponse {
  store::ScriptInstall Install;
  int64_t JobID = 0;
  std::string DBName;
  std::string DBUser;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(
        Field("install", &StageResponse::Install), Field("job_id", &StageResponse::JobID),
        Field("db_name", &StageResponse::DBName), Field("db_user", &StageResponse::DBUser));
  }
};

// PromoteBody is optional; without it the snapshot of the old site is kept.
struct PromoteBody {
  std::optional<bool> KeepBackup;

  static constexpr auto JsonFields() {
    return base::json::Fields(
        base::json::Field("keep_backup", &PromoteBody::KeepBackup, base::json::kOmitEmpty));
  }
};

struct PromoteResponse {
  store::ScriptInstall Install;
  int64_t JobID = 0;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("install", &PromoteResponse::Install),
                              Field("job_id", &PromoteResponse::JobID));
  }
};

// UIRecords lists the records above that the web UI reads or sends, under its names for them.
inline void UIRecords(tsgen::Module& m) {
  m.Interface<CatalogEntry>("InstallerCatalogEntry")
      .Interface<HostReadiness>("WordPressHostReadiness")
      .Interface<store::ScriptInstall>("ScriptInstall")
      .Interface<InstallWordPressBody>("InstallWordPressBody")
      .Interface<InstallResponse>("InstallWordPressResponse")
      .Interface<StageResponse>("StageWordPressResponse")
      .Interface<PromoteBody>("PromoteWordPressBody")
      .Interface<PromoteResponse>("PromoteWordPressResponse");
}

}  // namespace vestrion::api::installer
