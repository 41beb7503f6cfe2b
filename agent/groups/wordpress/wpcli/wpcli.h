// WP-CLI on the host and WordPress sites of hosting accounts: the program is fetched once and
// checked against its published digest; WordPress is installed, staged and promoted with it,
// run as the account (its uid and group alone, an empty environment, no privilege gained by
// exec), never through a root program that a site's PHP could reach. Passwords reach WP-CLI on standard
// input, never on a command line that the host's process list shows. The account's processes may swap any
// directory of its home for a link at any moment, so everything done to the site's files
// (copies, synchronisations, snapshots, removals, the snapshot's database dump) is done as the
// account: with its uid, gid and no other group, or through its confined file operations.
// Only the dumper runs as root; a dump, whose routines and triggers the account wrote, loads
// through the confined loader of the archive work as the account's import. Every database name
// must be one of the account's.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/groups/backups/mariadbio/mariadbio.h"
#include "agent/host/fsops/fsops.h"
#include "pkg/base/context.h"
#include "pkg/base/log.h"
#include "pkg/base/result.h"
#include "pkg/base/runner.h"
#include "pkg/httpclient/httpclient.h"

namespace vestrion::agent::wpcli {

inline constexpr std::string_view kDefaultProgram = "/usr/local/bin/wp";
inline constexpr std::string_view kDefaultDownloadURL =
    "https://raw.githubusercontent.com/wp-cli/builds/gh-pages/phar/wp-cli.phar";
// The digest the WP-CLI project publishes beside its build (hex SHA-512 or SHA-256).
inline constexpr std::string_view kDefaultDigestURL =
    "https://raw.githubusercontent.com/wp-cli/builds/gh-pages/phar/wp-cli.phar.sha512";

// WordPress's release service, which "wp core download" asks for the release to fetch.
inline constexpr std::string_view kDefaultCoreCheckURL = "https://api.wordpress.org/core/version-check/1.7/";

// UserLookup gives the login name of a uid, or nullopt when no user holds it.
using UserLookup = std::function<base::Result<std::optional<std::string>>(uint32_t uid)>;

struct Options {
  std::string Program = std::string(kDefaultProgram);
  std::string DownloadURL = std::string(kDefaultDownloadURL);
  std::string DigestURL = std::string(kDefaultDigestURL);
  std::string CoreCheckURL = std::string(kDefaultCoreCheckURL);
  std::string HomeRoot = "/home";  // homes are <HomeRoot>/u<uid>
  base::Logger Logger = base::Logger::Discard();
  UserLookup LookupUser;           // empty: the system's user database
  backups::MariaDBClient MariaDB;  // how the dumper and the loader reach the server
};

struct InstallParams {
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
};

struct StageParams {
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
};

struct PromoteParams {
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
};

// The causes of a failed install that callers tell apart; Install's errors wrap them under
// their own text.
inline const base::Error ErrCoreDownload = base::Sentinel("wpcli: WordPress download failed");
inline const base::Error ErrNoMySQLi = base::Sentinel("wpcli: PHP lacks mysqli");
inline const base::Error ErrSitePresent = base::Sentinel("wpcli: a WordPress site is in the way");

// HostCheck is what an install would find on the host now.
struct HostCheck {
  bool WPCLIPresent = false;     // the program is in place
  bool WPCLIObtainable = false;  // its download answers (asked only when it is not in place)
  bool CoreReachable = false;    // WordPress's release service answers
};

// The name of the live database's dump inside a promotion's snapshot.
inline constexpr std::string_view kSnapshotDumpName = ".vestrion-live-db.sql";

class Manager {
 public:
  // runner starts WP-CLI, php, cp, rsync and the MariaDB clients; http fetches WP-CLI.
  Manager(base::Runner& runner, httpclient::Client& http, Options opts = {});

  const Options& options() const { return opts_; }

  // CheckHost asks, without fetching either, whether WP-CLI is in place or its download answers,
  // and whether WordPress's release service answers.
  HostCheck CheckHost(const base::Context& ctx);
  // EnsureInstalled fetches WP-CLI when the program is missing or not larger than 1024 bytes.
  base::Result<void> EnsureInstalled(const base::Context& ctx);
  // Install installs WordPress into a directory of the account's home; the resolved
  // directory and the version WP-CLI reports (empty when that report fails).
  base::Result<std::pair<std::string, std::string>> Install(const base::Context& ctx, const InstallParams& p);
  // Stage copies a live site and its database to a staging copy; the staging directory and
  // its version.
  base::Result<std::pair<std::string, std::string>> Stage(const base::Context& ctx, const StageParams& p);
  // Promote puts the staging copy over the live site after a snapshot of the live files and
  // database; the snapshot path.
  base::Result<std::string> Promote(const base::Context& ctx, const PromoteParams& p);

 private:
  struct Account {
    uint32_t UID = 0;
    std::string User;
    std::string Home;
  };

  bool Present() const;
  bool Answers(const base::Context& ctx, std::string_view method, const std::string& url);
  base::Result<void> Download(const base::Context& ctx);
  base::Result<Account> LookupAccount(uint32_t uid) const;
  // AccountCommand is argv run as the account, in dir, from the environment that ForAccount
  // gives: nothing of the agent's reaches the site's PHP.
  base::Command AccountCommand(const Account& a, std::vector<std::string> argv, const std::string& dir,
                               const std::string& stdin_data = {}) const;
  base::Result<void> RunAs(const base::Context& ctx, const Account& a, std::string_view php_version,
                           const std::string& dir, const std::vector<std::string>& args,
                           const std::string& stdin_data = {});
  std::string CoreVersion(const base::Context& ctx, const Account& a, const std::string& dir);
  base::Result<void> VerifyMySQLExtension(const base::Context& ctx, const Account& a,
                                          std::string_view php_version);
  // Exists tells, as the account, whether something stands at path (inside the home), never
  // through a final link.
  base::Result<bool> Exists(uint32_t uid, const std::string& home, const std::string& path) const;
  // RunFiles runs a file program (cp, rsync) as the account, from an empty environment.
  base::Result<void> RunFiles(const base::Context& ctx, const Account& a, std::vector<std::string> argv);
  base::Result<void> RemoveTree(const Account& a, const std::string& path) const;
  base::Result<void> Copy(const base::Context& ctx, const Account& a, const std::string& src,
                          const std::string& dst);
  base::Result<void> DumpInto(uint32_t uid, const std::string& src_db, const std::string& dst_db);
  base::Result<void> DumpToSnapshot(const base::Context& ctx, const Account& a, const std::string& snapshot,
                                    const std::string& db);
  base::Result<void> Snapshot(const base::Context& ctx, const Account& a, const std::string& src,
                              const std::string& dst, const std::vector<std::string>& excludes);
  base::Result<void> RsyncOver(const base::Context& ctx, const Account& a, const std::string& src,
                               const std::string& dst, const std::vector<std::string>& excludes);
  void PruneOldBackups(const Account& a, const std::string& live, const std::string& snapshot);
  void CleanupAfterPromote(const base::Context& ctx, const Account& a, const PromoteParams& p);

  base::Runner& runner_;
  httpclient::Client& http_;
  Options opts_;
  fsops::Homes homes_;      // from opts_.HomeRoot
  std::mutex download_mu_;  // one download at a time: they share the temporary file
};

// RelativePath gives target relative to base and whether target lies at or below base.
std::pair<std::string, bool> RelativePath(std::string_view base, std::string_view target);
// CleanPath resolves ".", ".." and repeated separators of an absolute path lexically.
std::string CleanPath(std::string_view path);
// ResolveInHome checks that path (absolute) lies inside home once the links of its existing
// part are resolved; the cleaned path.
base::Result<std::string> ResolveInHome(const std::string& path, const std::string& home);
// CheckAccountDB refuses a database name that is not one of the account's ("u<uid>_...").
base::Result<void> CheckAccountDB(uint32_t uid, std::string_view name);
// CheckSiteURL refuses a URL that is not http(s); one starting with "-" would be an option.
base::Result<void> CheckSiteURL(std::string_view url);

}  // namespace vestrion::agent::wpcli
