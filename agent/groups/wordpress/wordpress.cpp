/*
 * Answers the panel's WordPress calls by handing them to the WP-CLI manager and shaping what comes
 * back. Each method that changes a site refuses uid 0, copies the request's fields into the
 * manager's parameters and turns the manager's result into a response. An install first makes sure
 * WP-CLI is present, and its known failures gain a code the panel can word; stage and promote
 * errors pass through as they are. NewGroup builds the Stack that owns the HTTP client, the
 * manager and the handlers for as long as the group lives.
 */
#include "agent/groups/wordpress/wordpress.h"

#include <chrono>
#include <string_view>
#include <utility>

#include "pkg/rpc/envelope.h"

namespace vestrion::agent::wordpress {

namespace {

// InstallCode marks an install's failure with the code of its cause, for the panel to word.
base::Error InstallCode(const base::Error& err) {
  // Pointers to the manager's sentinel errors, compared by Is and not by text, so a cause is found
  // however deeply it is wrapped. The first match wins.
  const std::pair<const base::Error*, std::string_view> codes[] = {
      {&wpcli::ErrCoreDownload, rpc::kCodeWordPressUnreachable},
      {&wpcli::ErrNoMySQLi, rpc::kCodePHPMySQLMissing},
      {&wpcli::ErrSitePresent, rpc::kCodeWordPressPresent},
  };
  for (const auto& [cause, code] : codes) {
    if (err.Is(*cause)) return rpc::WithAnswerCode(std::string(code), err);
  }
  // A cause outside the table, such as a failed "config create", goes back without a code and with
  // its message intact.
  return err;
}

}  // namespace

void Handlers::Register(Dispatcher& d) {
  // The string is the prefix of the method's error texts and not the name a caller sends: a
  // request for InstallWordPress with unreadable parameters is answered "installer.wp: bad params:
  // ...".
  d.Register<&Handlers::CheckWordPressHost>(*this, "installer.wp_check");
  d.Register<&Handlers::InstallWordPress>(*this, "installer.wp");
  d.Register<&Handlers::StageWordPress>(*this, "installer.stage");
  d.Register<&Handlers::PromoteWordPress>(*this, "installer.promote");
}

base::Result<rpc::CheckWordPressHostResp> Handlers::CheckWordPressHost(
    const base::Context& ctx, const rpc::CheckWordPressHostReq& /*req*/) {
  // This method returns no error of its own: an unreachable service is a finding, listed in Lacks,
  // with WP-CLI's code before WordPress's.
  const wpcli::HostCheck seen = wp_.CheckHost(ctx);
  rpc::CheckWordPressHostResp out{.WPCLIPresent = seen.WPCLIPresent, .Lacks = {}};
  // WPCLIObtainable is asked about only when the program is absent, so it means nothing while
  // WPCLIPresent is true.
  if (!seen.WPCLIPresent && !seen.WPCLIObtainable) out.Lacks.emplace_back(rpc::kCodeWPCLIUnavailable);
  if (!seen.CoreReachable) out.Lacks.emplace_back(rpc::kCodeWordPressUnreachable);
  return out;
}

base::Result<rpc::InstallWordPressResp> Handlers::InstallWordPress(const base::Context& ctx,
                                                                   const rpc::InstallWordPressReq& req) {
  // A uid left out of the request may arrive as 0, which is root's; the work must run as an
  // account.
  if (req.UID == 0) return base::New("installer.wp: uid required");
  // The manager's Install runs the program but does not fetch it, so this call has to come first.
  // Its failure gets its code here, since InstallCode knows only the causes that Install marks.
  if (auto r = wp_.EnsureInstalled(ctx); !r)
    return rpc::WithAnswerCode(std::string(rpc::kCodeWPCLIUnavailable),
                               base::Errorf("installer.wp: ensure wp-cli: %w", r.error()));
  auto done = wp_.Install(ctx, {.UID = req.UID,
                                .InstallPath = req.InstallPath,
                                .SiteURL = req.SiteURL,
                                .SiteTitle = req.SiteTitle,
                                .AdminUser = req.AdminUser,
                                .AdminPass = req.AdminPass,
                                .AdminEmail = req.AdminEmail,
                                .DBHost = req.DBHost,
                                .DBName = req.DBName,
                                .DBUser = req.DBUser,
                                .DBPass = req.DBPass,
                                .DBPrefix = req.DBPrefix,
                                .PHPVersion = req.PHPVersion});
  if (!done) return InstallCode(done.error());
  // The manager's pair holds the path first and the version second. The version may be empty, as
  // reading it is not allowed to fail a finished install.
  return rpc::InstallWordPressResp{.Version = done->second, .InstallPath = done->first};
}

base::Result<rpc::StageWordPressResp> Handlers::StageWordPress(const base::Context& ctx,
                                                               const rpc::StageWordPressReq& req) {
  if (req.UID == 0) return base::New("installer.stage: uid required");
  auto done = wp_.Stage(ctx, {.UID = req.UID,
                              .SrcPath = req.SrcPath,
                              .DstPath = req.DstPath,
                              .SrcDBName = req.SrcDBName,
                              .DstDBName = req.DstDBName,
                              .DBUser = req.DBUser,
                              .DBPass = req.DBPass,
                              .DBHost = req.DBHost,
                              .FromURL = req.FromURL,
                              .ToURL = req.ToURL,
                              .PHPVersion = req.PHPVersion});
  // The manager's messages already begin with "wpcli: ", so they are returned without a second
  // prefix.
  if (!done) return done.error();
  return rpc::StageWordPressResp{.Version = done->second, .InstallPath = done->first};
}

base::Result<rpc::PromoteWordPressResp> Handlers::PromoteWordPress(const base::Context& ctx,
                                                                   const rpc::PromoteWordPressReq& req) {
  if (req.UID == 0) return base::New("installer.promote: uid required");
  auto done = wp_.Promote(ctx, {.UID = req.UID,
                                .StagingPath = req.StagingPath,
                                .LivePath = req.LivePath,
                                .BackupPath = req.BackupPath,
                                .StagingDB = req.StagingDB,
                                .LiveDB = req.LiveDB,
                                .DBUser = req.DBUser,
                                .DBPass = req.DBPass,
                                .DBHost = req.DBHost,
                                .FromURL = req.FromURL,
                                .ToURL = req.ToURL,
                                .PHPVersion = req.PHPVersion,
                                .KeepBackup = req.KeepBackup});
  if (!done) return done.error();
  // The manager gives the cleaned backup path, which can differ in form from the one in the
  // request.
  return rpc::PromoteWordPressResp{.BackupPath = *done};
}

// The members are built in the order the class declares them: the manager refers to the client and
// the handlers to the manager. The manager gets a copy of opts, as opts.Logger is still read for
// the handlers afterwards. The body limit is 64 << 20, or 67108864 bytes, and has to leave room
// for the whole WP-CLI download, which is held in memory.
Stack::Stack(base::Runner& runner, wpcli::Options opts)
    : http_({.RequestTimeout = std::chrono::seconds(90), .MaxBody = size_t{64} << 20, .MaxRedirects = 5}),
      wp_(runner, http_, opts),
      handlers_(opts.Logger, wp_) {}

std::unique_ptr<HandlerGroup> NewGroup(const NodeDeps& deps) {
  wpcli::Options opts{.Logger = deps.Logger};
  // An empty setting keeps the default in wpcli::Options, so a node can replace the download
  // address, the digest address, both or neither. A replaced download needs a digest address that
  // matches it.
  if (!deps.WPCLIURL.empty()) opts.DownloadURL = deps.WPCLIURL;
  if (!deps.WPCLIDigestURL.empty()) opts.DigestURL = deps.WPCLIDigestURL;
  return std::make_unique<Stack>(deps.PlainRunner, std::move(opts));
}

}  // namespace vestrion::agent::wordpress
