// Request and response records of the WordPress handler group, the agent methods for WordPress
// installation, staging and promotion. Each method X has XReq (the envelope's "params") and XResp (its
// "result").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/json.h"

namespace vestrion::rpc {

// The codes of the WordPress group's failures that callers tell apart, and of what a host
// lacks for an install (CheckWordPressHostResp.Lacks):
// kCodeWPCLIUnavailable: WP-CLI is not on the host and could not be fetched.
inline constexpr std::string_view kCodeWPCLIUnavailable = "wp_cli_unavailable";
// kCodeWordPressUnreachable: WordPress's download service could not be reached.
inline constexpr std::string_view kCodeWordPressUnreachable = "wordpress_unreachable";
// kCodePHPMySQLMissing: the site's PHP has no mysqli extension, which WordPress needs.
inline constexpr std::string_view kCodePHPMySQLMissing = "php_mysqli_missing";
// kCodeWordPressPresent: the install directory holds a WordPress site already.
inline constexpr std::string_view kCodeWordPressPresent = "wordpress_present";

// CheckWordPressHost: whether the host can install WordPress now: WP-CLI is on it or its download
// answers, and WordPress's download service answers. Nothing is fetched or changed.
struct CheckWordPressHostReq {
  friend bool operator==(const CheckWordPressHostReq&, const CheckWordPressHostReq&) = default;
  static constexpr auto JsonFields() { return base::json::Fields(); }
};

struct CheckWordPressHostResp {
  bool WPCLIPresent = false;
  std::vector<std::string> Lacks;  // codes above, in the order an install meets them; empty: ready

  friend bool operator==(const CheckWordPressHostResp&, const CheckWordPressHostResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("wp_cli_present", &CheckWordPressHostResp::WPCLIPresent),
                              Field("lacks", &CheckWordPressHostResp::Lacks));
  }
};

// InstallWordPress: downloads WordPress into a directory of the account's home, writes its configuration and
// runs its installer, all as the account's user.
struct InstallWordPressReq {
  uint32_t UID = 0;
  std::string InstallPath;
  std::string SiteURL;
  std::string SiteTitle;
  std::string AdminUser;
  std::string AdminPass;
  std::string AdminEmail;
  std::string DBHost;
  std::string DBName;
  std::string DBUser;
  std::string DBPass;
  std::string DBPrefix;
  std::string PHPVersion;

  friend bool operator==(const InstallWordPressReq&, const InstallWordPressReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(
        Field("uid", &InstallWordPressReq::UID), Field("install_path", &InstallWordPressReq::InstallPath),
        Field("site_url", &InstallWordPressReq::SiteURL),
        Field("site_title", &InstallWordPressReq::SiteTitle),
        Field("admin_user", &InstallWordPressReq::AdminUser),
        Field("admin_pass", &InstallWordPressReq::AdminPass),
        Field("admin_email", &InstallWordPressReq::AdminEmail),
        Field("db_host", &InstallWordPressReq::DBHost), Field("db_name", &InstallWordPressReq::DBName),
        Field("db_user", &InstallWordPressReq::DBUser), Field("db_pass", &InstallWordPressReq::DBPass),
        Field("db_prefix", &InstallWordPressReq::DBPrefix, base::json::kOmitEmpty),
        Field("php_version", &InstallWordPressReq::PHPVersion, base::json::kOmitEmpty));
  }
};

struct InstallWordPressResp {
  std::string Version;
  std::string InstallPath;

  friend bool operator==(const InstallWordPressResp&, const InstallWordPressResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("version", &InstallWordPressResp::Version),
                              Field("install_path", &InstallWordPressResp::InstallPath));
  }
};

// StageWordPress: copies a WordPress site and its database to a staging copy, points the copy at its own
// database and rewrites the site address in it.
struct StageWordPressReq {
  uint32_t UID = 0;
  std::string SrcPath;
  std::string DstPath;
  std::string SrcDBName;
  std::string DstDBName;
  std::string DBUser;
  std::string DBPass;
  std::string DBHost;
  std::string FromURL;
  std::string ToURL;
  std::string PHPVersion;

  friend bool operator==(const StageWordPressReq&, const StageWordPressReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(
        Field("uid", &StageWordPressReq::UID), Field("src_path", &StageWordPressReq::SrcPath),
        Field("dst_path", &StageWordPressReq::DstPath), Field("src_db_name", &StageWordPressReq::SrcDBName),
        Field("dst_db_name", &StageWordPressReq::DstDBName), Field("db_user", &StageWordPressReq::DBUser),
        Field("db_pass", &StageWordPressReq::DBPass),
        Field("db_host", &StageWordPressReq::DBHost, base::json::kOmitEmpty),
        Field("from_url", &StageWordPressReq::FromURL), Field("to_url", &StageWordPressReq::ToURL),
        Field("php_version", &StageWordPressReq::PHPVersion, base::json::kOmitEmpty));
  }
};

struct StageWordPressResp {
  std::string Version;
  std::string InstallPath;

  friend bool operator==(const StageWordPressResp&, const StageWordPressResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("version", &StageWordPressResp::Version),
                              Field("install_path", &StageWordPressResp::InstallPath));
  }
};

// PromoteWordPress: copies a staging site and its database over the live site.
struct PromoteWordPressReq {
  uint32_t UID = 0;
  std::string StagingPath;
  std::string LivePath;
  std::string BackupPath;
  std::string StagingDB;
  std::string LiveDB;
  std::string DBUser;
  std::string DBPass;
  std::string DBHost;
  std::string FromURL;
  std::string ToURL;
  std::string PHPVersion;
  bool KeepBackup = false;

  friend bool operator==(const PromoteWordPressReq&, const PromoteWordPressReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(
        Field("uid", &PromoteWordPressReq::UID), Field("staging_path", &PromoteWordPressReq::StagingPath),
        Field("live_path", &PromoteWordPressReq::LivePath),
        Field("backup_path", &PromoteWordPressReq::BackupPath),
        Field("staging_db", &PromoteWordPressReq::StagingDB), Field("live_db", &PromoteWordPressReq::LiveDB),
        Field("db_user", &PromoteWordPressReq::DBUser), Field("db_pass", &PromoteWordPressReq::DBPass),
        Field("db_host", &PromoteWordPressReq::DBHost, base::json::kOmitEmpty),
        Field("from_url", &PromoteWordPressReq::FromURL), Field("to_url", &PromoteWordPressReq::ToURL),
        Field("php_version", &PromoteWordPressReq::PHPVersion, base::json::kOmitEmpty),
        Field("keep_backup", &PromoteWordPressReq::KeepBackup, base::json::kOmitEmpty));
  }
};

struct PromoteWordPressResp {
  std::string BackupPath;

  friend bool operator==(const PromoteWordPressResp&, const PromoteWordPressResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("backup_path", &PromoteWordPressResp::BackupPath));
  }
};

}  // namespace vestrion::rpc

// Every record of this header, in order; their codecs are compiled once, in messages_wordpress_json.cpp.
#define VESTRION_RPC_WORDPRESS_RECORDS(X)  \
  X(vestrion::rpc::CheckWordPressHostReq)  \
  X(vestrion::rpc::CheckWordPressHostResp) \
  X(vestrion::rpc::InstallWordPressReq)    \
  X(vestrion::rpc::InstallWordPressResp)   \
  X(vestrion::rpc::StageWordPressReq)      \
  X(vestrion::rpc::StageWordPressResp)     \
  X(vestrion::rpc::PromoteWordPressReq)    \
  X(vestrion::rpc::PromoteWordPressResp)
VESTRION_RPC_WORDPRESS_RECORDS(VESTRION_JSON_EXTERN)
