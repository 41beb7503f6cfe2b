/*
 * Fetches and verifies the WP-CLI program, then drives it to install WordPress in an account's
 * home, to copy a site for staging and to put a staged copy over the live one. Stage and Promote
 * check names, URLs and paths before they change anything. Commands on the account's files run as
 * that account, and direct file operations go through homes_, relative to the account's home.
 * Nothing in Install, Stage or Promote fetches the program, so EnsureInstalled must have succeeded
 * before them. A copied site must be pointed at its own database before its URLs are rewritten.
 */
#include "agent/groups/wordpress/wpcli/wpcli.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "agent/groups/web/docroot.h"
#include "agent/host/fsops/fsops.h"
#include "pkg/base/crypto.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "pkg/types/validate.h"

namespace vestrion::agent::wpcli {
namespace {

// A program file must be larger than this many bytes to count as present, so an empty or stub file
// is downloaded anew.
constexpr size_t kPresentAbove = 1024;
// Any one of these in the target directory means a site is there, and Install then refuses.
constexpr std::string_view kWordPressMarkers[] = {"wp-config.php", "wp-load.php", "wp-settings.php"};
// Its presence is what makes a directory a WordPress install for Stage and Promote.
constexpr std::string_view kVersionFile = "wp-includes/version.php";
// Sources per cp run when a site is copied entry by entry: far below the kernel's limit on
// the size of an argument list.
constexpr size_t kCopyBatch = 256;
// How long a host check waits for each download service.
constexpr std::chrono::seconds kCheckLimit{5};

base::Result<std::optional<std::string>> SystemUser(uint32_t uid) {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  // getpwuid_r returns 0 and leaves found null when no entry matches, which is not a failure: the
  // caller gets an empty optional and words it as an unknown user. The name is copied out because
  // pw points into buf.
  const int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
  if (rc != 0) return base::SysError(rc);
  if (found == nullptr) return std::optional<std::string>();
  return std::optional<std::string>(pw.pw_name);
}

std::string Cut(std::string_view text, size_t max) {
  text = base::Trim(text);
  // The limit counts bytes after trimming and leaves out the marker, so a cut text is longer than
  // max by the marker's length.
  if (text.size() <= max) return std::string(text);
  return std::string(text.substr(0, max)) + "...(truncated)";
}

std::string Interpreter(std::string_view php_version) {
  // "8.2" gives /usr/bin/php8.2; an empty version gives plain "php", which is looked up on the
  // command's path.
  return php_version.empty() ? std::string("php") : "/usr/bin/php" + std::string(php_version);
}

// DigestHex hashes a file with the algorithm whose hex length want has (SHA-512 or SHA-256).
base::Result<std::string> DigestHex(const std::string& path, size_t hex_len) {
  // Two hex digits stand for one byte, so 128 digits mean SHA-512 and 64 mean SHA-256. Any other
  // length is an error, including 0, which is what an empty digest answer leads to.
  const EVP_MD* md = hex_len == 128 ? EVP_sha512() : hex_len == 64 ? EVP_sha256() : nullptr;
  if (md == nullptr) return base::Errorf("wpcli: digest of unknown length %d", hex_len);
  auto content = base::ReadFile(path);
  if (!content) return content.error();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> h(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The buffer has room for the largest digest; len then tells how much was filled, and the rest
  // must be dropped before the bytes are written as hex.
  base::Bytes sum(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  if (!h || EVP_DigestInit_ex(h.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(h.get(), content->data(), content->size()) != 1 ||
      EVP_DigestFinal_ex(h.get(), sum.data(), &len) != 1) {
    return base::New("wpcli: digest failed");
  }
  sum.resize(len);
  return base::HexEncode(sum);
}

// Because gives err with its text unchanged, marked with cause for callers that tell it apart.
base::Error Because(const base::Error& cause, const base::Error& err) {
  // Both errors become causes, so Is finds the sentinel as well as whatever err itself wraps.
  return base::Error::WithCauses(err.Message(), {err, cause});
}

// HomeRel is path (cleaned, at or below home) relative to the home.
std::string HomeRel(const std::string& home, const std::string& path) {
  // For a path outside the home this would be an empty string, so callers must have checked the
  // path first.
  return RelativePath(home, path).first;
}

std::string JoinRel(const std::string& dir, std::string_view name) {
  // "." stands for the home itself: joined with "x" it gives "x" and not "./x".
  if (dir == ".") return std::string(name);
  return dir + "/" + std::string(name);
}

std::string WithSlash(std::string_view p) {
  while (p.ends_with('/')) p.remove_suffix(1);
  // To rsync a source ending in a slash means the directory's content. Without the slash it would
  // make a directory of the source's name inside the destination.
  return std::string(p) + "/";
}

}  // namespace

std::pair<std::string, bool> RelativePath(std::string_view base, std::string_view target) {
  while (base.size() > 1 && base.ends_with('/')) base.remove_suffix(1);
  while (target.size() > 1 && target.ends_with('/')) target.remove_suffix(1);
  // Compares text only, without touching the disk or resolving "..", so both paths should be
  // clean. The boundary must be a slash: /home/u1 holds /home/u1/a, giving "a", but not /home/u10,
  // although the text begins the same. Equal paths give ".".
  if (base == target) return {".", true};
  if (target.size() > base.size() && target.starts_with(base) && target[base.size()] == '/')
    return {std::string(target.substr(base.size() + 1)), true};
  return {"", false};
}

std::string CleanPath(std::string_view path) {
  // Works on the text alone: /home/u5/./a//../b becomes /home/u5/b. The result begins with a slash
  // even when the input does not, so callers that care must test for an absolute path first.
  std::vector<std::string_view> parts;
  for (size_t i = 0; i <= path.size();) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view part = path.substr(i, j - i);
    if (part == "..") {
      // A ".." at the root is dropped, as the system does, so the path cannot climb above "/".
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (std::string_view p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? "/" : out;
}

// Checks the path twice, first as text and then with links resolved. It returns the cleaned text
// and not the resolved path, so later comparisons and messages keep the names the caller used. The
// last part of the path need not exist yet.
base::Result<std::string> ResolveInHome(const std::string& path, const std::string& home) {
  if (!path.starts_with("/")) return base::Errorf("wpcli: path %q is not absolute", path);
  const std::string clean = CleanPath(path);
  if (!RelativePath(home, clean).second)
    return base::Errorf("wpcli: path %q is outside the home %s", path, home);
  // The existing part with its links resolved must stay inside the home too: root follows
  // them when it copies, synchronises or removes.
  std::error_code ec;
  // The home is resolved as well: if the home root is itself reached through a link, comparing a
  // resolved path with the unresolved home would refuse everything.
  const std::filesystem::path real_home = std::filesystem::canonical(home, ec);
  if (ec) return base::Errorf("wpcli: home missing: %w", base::SysError(ec.value()));
  std::filesystem::path existing(clean);
  // Climbs to the nearest name that exists: for /home/u5/new/site without "new" that is /home/u5.
  // symlink_status looks at a link itself, so the climb stops at the link and the next step
  // resolves it.
  while (!std::filesystem::exists(std::filesystem::symlink_status(existing, ec)) &&
         existing.has_parent_path() && existing != existing.parent_path()) {
    existing = existing.parent_path();
  }
  const std::filesystem::path real = std::filesystem::weakly_canonical(existing, ec);
  // If /home/u5/out is a link to /etc, then /home/u5/out/x passes the text check above but
  // resolves to a place below /etc and is refused here.
  if (ec || !RelativePath(real_home.string(), real.string()).second)
    return base::Errorf("wpcli: path %q leads outside the home %s", path, home);
  return clean;
}

base::Result<void> CheckAccountDB(uint32_t uid, std::string_view name) {
  // The underscore is part of the prefix, so for uid 5 the name u5_wp passes and u50_wp does not.
  // The bare prefix u5_ is refused too, as is a name ValidateDBName objects to.
  const std::string prefix = base::Format("u%d_", uid);
  if (!name.starts_with(prefix) || name.size() == prefix.size() || types::ValidateDBName(name))
    return base::Errorf("wpcli: database %q is not one of the account's (%s...)", name, prefix);
  return {};
}

base::Result<void> CheckSiteURL(std::string_view url) {
  // 7 and 8 are the lengths of the two schemes, so something must follow them. The fixed beginning
  // also matters because search-replace takes the URLs as plain arguments: one that began with a
  // dash would be read as an option.
  if ((url.starts_with("http://") && url.size() > 7) || (url.starts_with("https://") && url.size() > 8)) {
    if (url.find_first_of(" \t\r\n") == std::string_view::npos) return {};
  }
  return base::Errorf("wpcli: URL %q is not an http(s) URL", url);
}

// opts is moved from here, so whatever is needed after that is read from opts_. Without a
// LookupUser of the caller's, accounts come from the system's user database.
Manager::Manager(base::Runner& runner, httpclient::Client& http, Options opts)
    : runner_(runner), http_(http), opts_(std::move(opts)), homes_(opts_.HomeRoot) {
  if (!opts_.LookupUser) opts_.LookupUser = SystemUser;
}

// ---- WP-CLI itself ------------------------------------------------------------------------

bool Manager::Present() const {
  // stat follows links, so a link to a regular file of sufficient size counts as present. Neither
  // the content nor the execute bit is looked at.
  struct stat st {};
  return ::stat(opts_.Program.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         static_cast<size_t>(st.st_size) > kPresentAbove;
}

bool Manager::Answers(const base::Context& ctx, std::string_view method, const std::string& url) {
  // A page waits for this answer: a service that is slow to answer counts as out of reach.
  auto [bounded, cancel] = base::WithTimeout(ctx, kCheckLimit);
  auto resp = http_.Do(bounded, {.Method = std::string(method), .URL = url});
  cancel();
  // The cause is only logged; callers learn no more than that the service is out of reach.
  if (!resp) {
    opts_.Logger.Info("wpcli: check", {{"url", url}, {"err", resp.error()}});
    return false;
  }
  // A redirect status that is left as the final answer still counts as reachable, while 404 or 500
  // does not.
  return resp->Status >= 200 && resp->Status < 400;
}

HostCheck Manager::CheckHost(const base::Context& ctx) {
  HostCheck out{.WPCLIPresent = Present()};
  // HEAD asks for the download without its body. With the program in place the question is skipped
  // and WPCLIObtainable keeps its default. The two checks run one after the other, each with its
  // own limit, so a host check can take about ten seconds.
  if (!out.WPCLIPresent) out.WPCLIObtainable = Answers(ctx, "HEAD", opts_.DownloadURL);
  out.CoreReachable = Answers(ctx, "GET", opts_.CoreCheckURL);
  return out;
}

base::Result<void> Manager::EnsureInstalled(const base::Context& ctx) {
  // Held through the check and the download. Of two installs that start together the second waits
  // and then finds the program present; without the lock both would write the same temporary file.
  std::lock_guard lock(download_mu_);
  if (Present()) return {};
  opts_.Logger.Info("wpcli: downloading", {{"url", opts_.DownloadURL}, {"dest", opts_.Program}});
  return Download(ctx);
}

base::Result<void> Manager::Download(const base::Context& ctx) {
  // Called with download_mu_ held. The program gets its real name only in the last step, after its
  // digest has matched, so Present cannot find a partial or unverified file there.
  auto resp = http_.Do(ctx, {.Method = "GET", .URL = opts_.DownloadURL});
  if (!resp) return base::Errorf("wpcli: download: %w", resp.error());
  if (resp->Status != 200) return base::Errorf("wpcli: download status %d", resp->Status);

  // Placed beside the program so that the rename stays within one filesystem and replaces the name
  // in a single step. What an earlier broken run left is unlinked first, as O_EXCL would fail on
  // it.
  const std::string tmp = opts_.Program + ".tmp";
  ::unlink(tmp.c_str());
  base::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755));
  if (!fd) return base::Errorf("wpcli: open tmp: %w", base::SysError(errno));
  auto fail = [&](base::Error err) -> base::Result<void> {
    ::unlink(tmp.c_str());
    return err;
  };
  if (auto w = base::WriteAll(fd.get(), resp->Body); !w)
    return fail(base::Errorf("wpcli: write: %w", w.error()));
  // Puts the content on disk before the rename, so a crash cannot leave the final name on a file
  // whose data was never written.
  if (::fsync(fd.get()) != 0) return fail(base::Errorf("wpcli: fsync: %w", base::SysError(errno)));
  // The mode given to open is narrowed by the umask: under 077 the file would be 0700 and the
  // accounts could not run it.
  if (::fchmod(fd.get(), 0755) != 0) return fail(base::Errorf("wpcli: chmod: %w", base::SysError(errno)));
  // Closed by hand, since a late write error may show only here. release gives up ownership, so
  // the descriptor is not closed a second time.
  if (::close(fd.release()) != 0) return base::Errorf("wpcli: close: %w", base::SysError(errno));

  // The program runs as every account that installs WordPress: it must be the published build.
  auto digest = http_.Do(ctx, {.Method = "GET", .URL = opts_.DigestURL});
  if (!digest) return fail(base::Errorf("wpcli: digest download: %w", digest.error()));
  if (digest->Status != 200) return fail(base::Errorf("wpcli: digest download status %d", digest->Status));
  // Only the first word counts, so an answer of the form "digest  filename" works as well as the
  // bare digest. It is lowercased to compare with the hex made here.
  const std::vector<std::string_view> fields = base::Fields(digest->Body);
  const std::string want = fields.empty() ? std::string() : base::AsciiLower(fields.front());
  // The file is read back from disk, so the digest covers what was written and not only what was
  // received.
  auto got = DigestHex(tmp, want.size());
  if (!got) return fail(got.error());
  if (*got != want) return fail(base::Errorf("wpcli: digest mismatch: got %s, want %q", *got, want));

  if (::rename(tmp.c_str(), opts_.Program.c_str()) != 0)
    return fail(base::Errorf("wpcli: rename: %w", base::SysError(errno)));
  return {};
}

// ---- Running as the account ---------------------------------------------------------------

base::Result<Manager::Account> Manager::LookupAccount(uint32_t uid) const {
  auto user = opts_.LookupUser(uid);
  // A lookup that failed and a user that does not exist are told apart in the message, and both
  // stop the work.
  if (!user) return base::Errorf("wpcli: lookup uid %d: %w", uid, user.error());
  if (!*user) return base::Errorf("wpcli: lookup uid %d: %w", uid, base::New("unknown user"));
  // The home is derived from the uid and not read from the user database: uid 20001 lives in
  // u20001 below HomeRoot. Stage and Promote build the same path before they look the account up.
  return Account{.UID = uid, .User = **user, .Home = base::Format("%s/u%d", opts_.HomeRoot, uid)};
}

base::Command Manager::AccountCommand(const Account& a, std::vector<std::string> argv, const std::string& dir,
                                      const std::string& stdin_data) const {
  // Commands that run as the account are built here, with its home and user name, so RunAs,
  // CoreVersion, the PHP check and RunFiles all start alike.
  return base::ForAccount({.Argv = std::move(argv), .StdinData = stdin_data, .Dir = dir}, a.UID, a.UID,
                          a.Home, a.User);
}

base::Result<void> Manager::RunAs(const base::Context& ctx, const Account& a, std::string_view php_version,
                                  const std::string& dir, const std::vector<std::string>& args,
                                  const std::string& stdin_data) {
  std::vector<std::string> argv;
  // With a version the interpreter is named, as in "/usr/bin/php8.2 wp ...". Without one the
  // program is started directly and finds its PHP by itself.
  if (!php_version.empty()) argv.push_back(Interpreter(php_version));
  argv.push_back(opts_.Program);
  argv.emplace_back("--no-color");
  argv.insert(argv.end(), args.begin(), args.end());
  // WP-CLI's prompts read the passwords here, so no argument list ever holds one.
  auto r = runner_.Run(ctx, AccountCommand(a, std::move(argv), dir, stdin_data));
  // A command that did not start and one that exited with a failure are handled alike; only the
  // second has output to quote.
  base::Error err = r ? r->ExitErr() : r.error();
  if (!err) return {};
  const std::string stderr_text = r ? Cut(r->StderrData, 2000) : std::string();
  const std::string stdout_text = r ? Cut(r->StdoutData, 500) : std::string();
  // The arguments are logged in full, so no secret may be passed in args; it belongs in
  // stdin_data.
  opts_.Logger.Warn("wpcli: command failed", {{"user", a.User},
                                              {"args", base::Join(args, " ")},
                                              {"stderr", stderr_text},
                                              {"stdout", stdout_text},
                                              {"err", err}});
  // The caller's error carries the shortened stderr, while stdout goes to the log only. Wrapping
  // with %w keeps the runner's error to be found by Is.
  return base::Errorf("%w: %s", err, stderr_text);
}

std::string Manager::CoreVersion(const base::Context& ctx, const Account& a, const std::string& dir) {
  auto r = runner_.Run(
      ctx, AccountCommand(a, {opts_.Program, "--no-color", "core", "version", "--path=" + dir}, dir));
  // An empty version stands for "could not be read". The site is complete by the time this is
  // asked, so the callers report success all the same.
  if (!r || !r->Success()) return {};
  return std::string(base::Trim(r->StdoutData));
}

base::Result<void> Manager::VerifyMySQLExtension(const base::Context& ctx, const Account& a,
                                                 std::string_view php_version) {
  const std::string php = Interpreter(php_version);
  // PHP's exit status is the answer, 0 for loaded and 1 for not. It must be the interpreter the
  // site's commands will use, since extensions are enabled for each PHP version separately.
  auto r = runner_.Run(ctx, AccountCommand(a, {php, "-r", "exit(extension_loaded(\"mysqli\")?0:1);"}, "/"));
  if (r && r->Success()) return {};
  return base::Errorf(
      "wpcli: mysqli extension not loaded for php %s \u2014 WordPress requires it; enable it on the "
      "account's PHP "
      "version in the panel's PHP Extensions UI (php: %s; stderr: %s)",
      php_version.empty() ? std::string_view("(system default)") : php_version, php,
      r ? base::Trim(r->StderrData) : std::string_view(r.error().str()));
}

// ---- Installation -------------------------------------------------------------------------

base::Result<std::pair<std::string, std::string>> Manager::Install(const base::Context& ctx,
                                                                   const InstallParams& p) {
  // The fields are checked before the account is looked up or the disk touched. SiteTitle, DBHost,
  // DBPrefix, InstallPath and PHPVersion may be empty.
  if (p.UID == 0) return base::New("wpcli: uid is required");
  if (p.SiteURL.empty() || p.AdminUser.empty() || p.AdminPass.empty() || p.AdminEmail.empty())
    return base::New("wpcli: site_url, admin_user, admin_pass, admin_email are required");
  if (p.DBName.empty() || p.DBUser.empty()) return base::New("wpcli: db_name and db_user are required");
  auto account = LookupAccount(p.UID);
  if (!account) return account.error();
  struct stat st {};
  if (::stat(account->Home.c_str(), &st) != 0)
    return base::Errorf("wpcli: home missing: %w", base::PathError("stat", account->Home, errno));

  const std::string& home = account->Home;
  // An absolute path is taken as it is, a relative one lies below the home, and an empty one means
  // public_html. Cleaning comes before the check, so "../u6/x" turns into a path in another home
  // and is refused.
  const std::string dir =
      p.InstallPath.starts_with("/")
          ? CleanPath(p.InstallPath)
          : CleanPath(home + "/" + (p.InstallPath.empty() ? "public_html" : p.InstallPath));
  if (!RelativePath(home, dir).second || !ResolveInHome(dir, home))
    return base::Errorf("wpcli: install_path %q escapes home %q", dir, home);

  // Made as the account, one name at a time beneath the home and through no link, so root
  // never creates or chowns anything in a place the account points it at.
  if (auto made = web::MakeDocRoot(homes_, p.UID, dir); !made)
    return base::Errorf("wpcli: ensure install dir: %w", made.error());
  // This has to precede the download and the config step, since both pass --force and would
  // overwrite a site that is already there.
  for (std::string_view marker : kWordPressMarkers) {
    auto there = Exists(p.UID, home, dir + "/" + std::string(marker));
    if (!there) return base::Errorf("wpcli: ensure install dir: %w", there.error());
    if (*there)
      return Because(
          ErrSitePresent,
          base::Errorf("wpcli: %s already exists at %s \u2014 refusing to overwrite", marker, dir));
  }
  opts_.Logger.Info("wpcli: install starting", {{"uid", p.UID}, {"path", dir}, {"site_url", p.SiteURL}});
  // Asked before the download, so a PHP without mysqli is reported at once and under its own
  // cause, instead of as a database error from the last step.
  if (auto r = VerifyMySQLExtension(ctx, *account, p.PHPVersion); !r) return Because(ErrNoMySQLi, r.error());

  // The cause is marked for the handler, which turns it into a code. The later steps have no
  // sentinel and come back as plain errors.
  if (auto r = RunAs(ctx, *account, p.PHPVersion, dir, {"core", "download", "--force", "--path=" + dir}); !r)
    return Because(ErrCoreDownload, base::Errorf("wpcli: core download: %w", r.error()));
  // Writes wp-config.php, which "core install" below reads to reach the database. --skip-check
  // leaves the connection untested here, so wrong credentials show up in that next step. The
  // password is the answer to the dbpass prompt, and the newline ends it.
  if (auto r = RunAs(ctx, *account, p.PHPVersion, dir,
                     {"config", "create", "--path=" + dir, "--dbname=" + p.DBName, "--dbuser=" + p.DBUser,
                      "--dbhost=" + (p.DBHost.empty() ? std::string("localhost") : p.DBHost),
                      "--dbprefix=" + (p.DBPrefix.empty() ? std::string("wp_") : p.DBPrefix), "--skip-check",
                      "--force", "--prompt=dbpass"},
                     p.DBPass + "\n");
      !r) {
    return base::Errorf("wpcli: config create: %w", r.error());
  }
  // Creates the tables and the administrator. --skip-email keeps WordPress from mailing the new
  // administrator, and the password is again the answer to a prompt.
  if (auto r = RunAs(ctx, *account, p.PHPVersion, dir,
                     {"core", "install", "--path=" + dir, "--url=" + p.SiteURL, "--title=" + p.SiteTitle,
                      "--admin_user=" + p.AdminUser, "--admin_email=" + p.AdminEmail, "--skip-email",
                      "--prompt=admin_password"},
                     p.AdminPass + "\n");
      !r) {
    return base::Errorf("wpcli: core install: %w", r.error());
  }
  std::string version = CoreVersion(ctx, *account, dir);
  opts_.Logger.Info("wpcli: install done", {{"uid", p.UID}, {"path", dir}, {"version", version}});
  return std::pair{dir, std::move(version)};
}

// ---- Copies and databases -----------------------------------------------------------------

base::Result<bool> Manager::Exists(uint32_t uid, const std::string& home, const std::string& path) const {
  const std::string rel = HomeRel(home, path);
  // Looks the path up relative to the account's home. Only "not found" means false; any other
  // failure is an error, so a path that cannot be examined is not mistaken for a free one.
  return homes_.WithUser(uid, [&](int h) -> base::Result<bool> {
    auto st = fsops::Stat(h, rel);
    if (st) return true;
    if (st.error().Is(base::ErrNotExist)) return false;
    return base::Errorf("stat %s: %w", path, st.error());
  });
}

base::Result<void> Manager::RunFiles(const base::Context& ctx, const Account& a,
                                     std::vector<std::string> argv) {
  // Copied now because argv is moved into the command on the next line, while the name is still
  // needed for the error.
  const std::string what = argv.front();
  auto r = runner_.Run(ctx, AccountCommand(a, std::move(argv), "/"));
  base::Error err = r ? r->ExitErr() : r.error();
  if (err) return base::Errorf("%s: %w: %s", what, err, r ? base::Trim(r->StderrData) : std::string_view());
  return {};
}

base::Result<void> Manager::RemoveTree(const Account& a, const std::string& path) const {
  const std::string rel = HomeRel(a.Home, path);
  return homes_.WithUser(a.UID, [&](int h) -> base::Result<void> {
    // Removal goes on past single failures and counts them, so part of the tree may be gone when
    // this reports an error; First is the one it names.
    const fsops::TreeCount removed = fsops::Remove(h, rel);
    if (removed.Failed > 0) return base::Errorf("remove %s: %w", path, removed.First);
    return {};
  });
}

base::Result<void> Manager::Copy(const base::Context& ctx, const Account& a, const std::string& src,
                                 const std::string& dst) {
  const auto [rel, below] = RelativePath(src, dst);
  // A destination outside the source is copied directly. -T takes dst as the new directory's own
  // name and not as a place to copy into, and --reflink=auto shares the data blocks where the
  // filesystem can. Equal paths also come this way, but Stage refuses an existing destination
  // before it calls this.
  if (!below || rel == ".") return RunFiles(ctx, a, {"cp", "--reflink=auto", "-a", "-T", "--", src, dst});
  // A copy into itself would recurse: the source's entries go into a new directory inside it,
  // which then takes the destination's name. The directory lies in the source, so a source
  // that is the home itself needs no place above it.
  auto token = base::RandomBytes(4);
  if (!token) return base::Errorf("random: %w", token.error());
  // Staging /home/u5/public_html into /home/u5/public_html/staging fills
  // public_html/.wp-stage-tmp- followed by eight hex digits from four random bytes, then renames
  // that to staging.
  const std::string tmp_name = ".wp-stage-tmp-" + base::HexEncode(*token);
  const std::string src_rel = HomeRel(a.Home, src);
  const std::string tmp_rel = JoinRel(src_rel, tmp_name);
  const std::string tmp = src + "/" + tmp_name;
  struct Plan {
    uint32_t Mode = 0;
    std::vector<std::string> Names;
  };
  // The entries are listed before the temporary directory is made, so the copy's list is fixed and
  // cannot include its own target. The directory is 0700 until it is complete.
  auto plan = homes_.WithUser(a.UID, [&](int h) -> base::Result<Plan> {
    auto dir = fsops::OpenBeneath(h, src_rel, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!dir) return base::Errorf("open %s: %w", src, dir.error());
    struct stat st {};
    if (::fstat(dir->get(), &st) != 0) return base::PathError("stat", src, errno);
    auto entries = base::ReadDirAt(dir->get());
    if (!entries) return entries.error();
    if (auto made = fsops::MakeDir(h, tmp_rel, 0700); !made)
      return base::Errorf("mkdir %s: %w", tmp, made.error());
    // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type, so the
    // copy can be given the source directory's own mode later.
    Plan out{.Mode = static_cast<uint32_t>(st.st_mode & 07777), .Names = {}};
    for (base::DirEntry& e : *entries) {
      if (e.Name != tmp_name) out.Names.push_back(std::move(e.Name));
    }
    return out;
  });
  if (!plan) return plan.error();
  // Clears away the temporary directory and returns the first error; a failed removal is ignored
  // so that it does not hide the cause.
  auto fail = [&](base::Error err) -> base::Result<void> {
    (void)RemoveTree(a, tmp);
    return err;
  };
  // 600 entries make three runs, of 256, 256 and 88. An empty source makes none, and the empty
  // directory is simply renamed.
  for (size_t i = 0; i < plan->Names.size(); i += kCopyBatch) {
    std::vector<std::string> argv = {"cp", "--reflink=auto", "-a", "-t", tmp, "--"};
    for (size_t j = i; j < std::min(plan->Names.size(), i + kCopyBatch); ++j)
      argv.push_back(src + "/" + plan->Names[j]);
    if (auto r = RunFiles(ctx, a, std::move(argv)); !r) return fail(r.error());
  }
  // The mode is set before the rename, so the destination appears under its final name already
  // filled and with the right permissions.
  auto placed = homes_.WithUser(a.UID, [&](int h) -> base::Result<void> {
    if (auto r = fsops::Chmod(h, tmp_rel, plan->Mode); !r)
      return base::Errorf("chmod %s: %w", tmp, r.error());
    if (auto r = fsops::Rename(h, tmp_rel, HomeRel(a.Home, dst)); !r)
      return base::Errorf("rename %s -> %s: %w", tmp, dst, r.error());
    return {};
  });
  if (!placed) return fail(placed.error());
  return {};
}

// Stage uses this to fill the copy's database and Promote to load staging into live. Promote must
// have its snapshot dump by then, as this function keeps nothing of what dst_db held.
base::Result<void> Manager::DumpInto(uint32_t uid, const std::string& src_db, const std::string& dst_db) {
  // The dump carries what the account wrote into its database, routine and trigger bodies
  // included: it is loaded by the confined loader, whole or not at all, as the account's.
  auto dump = backups::DumpMariaDB(opts_.MariaDB, src_db);
  if (!dump) return base::Errorf("mysqldump: %w", dump.error());
  if (auto ok = backups::ImportMariaDB(opts_.MariaDB, dst_db, dump->get(), mariadb::AccountNamesOf(uid)); !ok)
    return base::Errorf("mysql load: %w", ok.error());
  return {};
}

base::Result<void> Manager::DumpToSnapshot(const base::Context& ctx, const Account& a,
                                           const std::string& snapshot, const std::string& db) {
  // The dumper needs root's access to the database; the file is written by a process of the
  // account from an empty environment, so a link planted in the snapshot leads nowhere the
  // account could not write itself. noclobber and umask 077 make the file new and its own.
  static constexpr std::string_view kDump =
      "set -o pipefail; mysqldump --single-transaction --quick --routines --triggers \"$1\" | "
      "setpriv --reuid=\"$3\" --regid=\"$3\" --clear-groups -- env -i PATH=/usr/bin:/bin "
      "sh -c 'umask 077; set -C; exec cat > \"$1\"' dump \"$2\"";
  // The snapshot directory must exist already, so Snapshot runs before this.
  const std::string path = snapshot + "/" + std::string(kSnapshotDumpName);
  // The names reach the script as arguments and not as part of its text, so the shell does not
  // parse them: after the script's own name "dump", $1 is the database, $2 the file and $3 the
  // uid, also used as the group. With pipefail a failing mysqldump fails the whole line; otherwise
  // the writer's success would hide a truncated dump.
  auto r = runner_.Run(
      ctx, {.Argv = {"bash", "-c", std::string(kDump), "dump", db, path, base::Format("%d", a.UID)}});
  base::Error err = r ? r->ExitErr() : r.error();
  if (err) return base::Errorf("mysqldump: %w: %s", err, r ? base::Trim(r->StderrData) : std::string_view());
  return {};
}

base::Result<void> Manager::Snapshot(const base::Context& ctx, const Account& a, const std::string& src,
                                     const std::string& dst, const std::vector<std::string>& excludes) {
  // Made through the account's home and ahead of rsync, so the snapshot is the account's and a
  // failure to create it is reported separately.
  auto made = homes_.WithUser(a.UID, [&](int h) { return fsops::MakeDir(h, HomeRel(a.Home, dst), 0755); });
  if (!made) return base::Errorf("mkdir snapshot: %w", base::Errorf("mkdir %s: %w", dst, made.error()));
  std::vector<std::string> argv = {"rsync", "-a"};
  for (const std::string& e : excludes) argv.push_back("--exclude=" + e);
  argv.push_back(WithSlash(src));
  argv.push_back(WithSlash(dst));
  // There is no --delete here: the destination is new, since Promote refuses a backup path that
  // exists.
  return RunFiles(ctx, a, std::move(argv));
}

base::Result<void> Manager::RsyncOver(const base::Context& ctx, const Account& a, const std::string& src,
                                      const std::string& dst, const std::vector<std::string>& excludes) {
  // Run as the account, what it writes is the account's already.
  std::vector<std::string> argv = {"rsync", "-a", "--delete"};
  for (const std::string& e : excludes) argv.push_back("--exclude=" + e);
  argv.push_back(WithSlash(src));
  argv.push_back(WithSlash(dst));
  return RunFiles(ctx, a, std::move(argv));
}

void Manager::PruneOldBackups(const Account& a, const std::string& live, const std::string& snapshot) {
  const std::filesystem::path live_path(live);
  const std::string parent = live_path.parent_path().string();
  // For a live path of /home/u5/public_html the candidates are directories in /home/u5 whose names
  // begin with public_html-prev-. Snapshots kept elsewhere or named otherwise are not found.
  const std::string prefix = live_path.filename().string() + "-prev-";
  struct Pruned {
    std::string Path;
    base::Error Err;
  };
  // Results are collected here and logged after WithUser has returned. One failed removal does not
  // stop the others.
  std::vector<Pruned> pruned;
  auto listed = homes_.WithUser(a.UID, [&](int h) -> base::Result<void> {
    auto entries = fsops::List(h, HomeRel(a.Home, parent));
    if (!entries) return entries.error();
    std::ranges::sort(*entries, {}, &fsops::Entry::Name);
    for (const fsops::Entry& e : *entries) {
      const std::string path = parent + "/" + e.Name;
      // Files, links and the snapshot just taken are passed over. The comparison is by text, which
      // works because both live and snapshot are cleaned paths.
      if (!e.IsDir || e.IsSymlink || !e.Name.starts_with(prefix) || path == snapshot) continue;
      const fsops::TreeCount removed = fsops::Remove(h, e.Path);
      pruned.push_back({path, removed.Failed > 0 ? removed.First : base::Error()});
    }
    return {};
  });
  // Pruning only frees space, so its failures are logged and the promotion goes on.
  if (!listed) {
    opts_.Logger.Warn("wpcli: prune: read parent", {{"err", listed.error()}, {"parent", parent}});
    return;
  }
  for (const Pruned& p : pruned) {
    if (p.Err) {
      opts_.Logger.Warn("wpcli: prune: remove", {{"err", p.Err}, {"path", p.Path}});
      continue;
    }
    opts_.Logger.Info("wpcli: pruned old backup", {{"path", p.Path}});
  }
}

// ---- Staging and promotion ----------------------------------------------------------------

base::Result<std::pair<std::string, std::string>> Manager::Stage(const base::Context& ctx,
                                                                 const StageParams& p) {
  // Everything up to the account lookup only reads. The first change is the copy, so a refused
  // request leaves files and databases as they were.
  if (p.UID == 0) return base::New("wpcli: uid required");
  if (p.SrcPath.empty() || p.DstPath.empty()) return base::New("wpcli: src_path and dst_path required");
  if (p.SrcDBName.empty() || p.DstDBName.empty() || p.DBUser.empty())
    return base::New("wpcli: src_db, dst_db, db_user required");
  if (p.FromURL.empty() || p.ToURL.empty()) return base::New("wpcli: from_url and to_url required");
  // The dump and load below do not run as the account, so the name check is what keeps a request
  // to the account's own databases.
  for (const std::string* db : {&p.SrcDBName, &p.DstDBName}) {
    if (auto r = CheckAccountDB(p.UID, *db); !r) return r.error();
  }
  for (const std::string* url : {&p.FromURL, &p.ToURL}) {
    if (auto r = CheckSiteURL(*url); !r) return r.error();
  }
  const std::string home = base::Format("%s/u%d", opts_.HomeRoot, p.UID);
  auto src = ResolveInHome(p.SrcPath, home);
  if (!src) return src.error();
  auto dst = ResolveInHome(p.DstPath, home);
  if (!dst) return dst.error();
  // The source may be the home itself, in which case Copy builds the staging directory inside it;
  // the destination may not.
  if (*dst == home) return base::Errorf("wpcli: dst_path %s is the home", *dst);

  const std::string version_file = *src + "/" + std::string(kVersionFile);
  // A failed lookup and a missing version file both end here, with the real error for the first
  // and a "no such file" for the second.
  if (auto wp = Exists(p.UID, home, version_file); !wp || !*wp)
    return base::Errorf("wpcli: src_path is not a WordPress install: %w",
                        wp ? base::PathError("stat", version_file, ENOENT) : wp.error());
  auto taken = Exists(p.UID, home, *dst);
  if (!taken) return base::Errorf("wpcli: dst_path stat: %w", taken.error());
  // Refusing an existing destination also rules out staging a site onto itself.
  if (*taken) return base::Errorf("wpcli: dst_path %s already exists \u2014 refusing to overwrite", *dst);
  auto account = LookupAccount(p.UID);
  if (!account) return account.error();

  opts_.Logger.Info(
      "wpcli: stage starting",
      {{"uid", p.UID}, {"src", *src}, {"dst", *dst}, {"src_db", p.SrcDBName}, {"dst_db", p.DstDBName}});
  if (auto r = Copy(ctx, *account, *src, *dst); !r) return base::Errorf("wpcli: reflink copy: %w", r.error());
  if (auto r = DumpInto(p.UID, p.SrcDBName, p.DstDBName); !r)
    return base::Errorf("wpcli: mysql dump/import: %w", r.error());
  // The copied wp-config.php still names the source database. It has to be changed before
  // search-replace, which connects through that file and would otherwise rewrite the URLs of the
  // original site.
  if (auto r = RunAs(ctx, *account, p.PHPVersion, *dst,
                     {"config", "set", "DB_NAME", p.DstDBName, "--path=" + *dst, "--type=constant"});
      !r) {
    return base::Errorf("wpcli: config set DB_NAME: %w", r.error());
  }
  // Replaces the address in all tables of the copy, those of plugins included. The guid column is
  // left alone because feed readers know a post by it, so it must not change with the address.
  if (auto r = RunAs(ctx, *account, p.PHPVersion, *dst,
                     {"search-replace", p.FromURL, p.ToURL, "--path=" + *dst, "--all-tables",
                      "--skip-columns=guid", "--report-changed-only"});
      !r) {
    return base::Errorf("wpcli: search-replace: %w", r.error());
  }
  std::string version = CoreVersion(ctx, *account, *dst);
  opts_.Logger.Info("wpcli: stage done", {{"path", *dst}, {"version", version}});
  return std::pair{*dst, std::move(version)};
}

base::Result<std::string> Manager::Promote(const base::Context& ctx, const PromoteParams& p) {
  // As in Stage, the request is checked in full before anything changes: fields, database names,
  // URLs, paths, then what is on disk.
  if (p.UID == 0) return base::New("wpcli: uid required");
  if (p.StagingPath.empty() || p.LivePath.empty() || p.BackupPath.empty())
    return base::New("wpcli: staging_path, live_path, backup_path required");
  if (p.StagingDB.empty() || p.LiveDB.empty()) return base::New("wpcli: staging_db, live_db required");
  if (p.FromURL.empty() || p.ToURL.empty()) return base::New("wpcli: from_url and to_url required");
  for (const std::string* db : {&p.StagingDB, &p.LiveDB}) {
    if (auto r = CheckAccountDB(p.UID, *db); !r) return r.error();
  }
  for (const std::string* url : {&p.FromURL, &p.ToURL}) {
    if (auto r = CheckSiteURL(*url); !r) return r.error();
  }
  const std::string home = base::Format("%s/u%d", opts_.HomeRoot, p.UID);
  auto staging = ResolveInHome(p.StagingPath, home);
  if (!staging) return staging.error();
  auto live = ResolveInHome(p.LivePath, home);
  if (!live) return live.error();
  auto backup = ResolveInHome(p.BackupPath, home);
  if (!backup) return backup.error();
  // The live path is synchronised with --delete, which at the home itself would remove the
  // account's other files.
  if (*live == home || *backup == home)
    return base::New("wpcli: live_path and backup_path must be below the home");

  const std::string version_file = *staging + "/" + std::string(kVersionFile);
  if (auto wp = Exists(p.UID, home, version_file); !wp || !*wp)
    return base::Errorf("wpcli: staging_path is not a WordPress install: %w",
                        wp ? base::PathError("stat", version_file, ENOENT) : wp.error());
  auto taken = Exists(p.UID, home, *backup);
  if (!taken) return base::Errorf("wpcli: backup_path stat: %w", taken.error());
  // Snapshot copies without deleting, so an existing directory would mix old files into the
  // backup.
  if (*taken) return base::Errorf("wpcli: backup_path %s already exists", *backup);
  auto account = LookupAccount(p.UID);
  if (!account) return account.error();

  opts_.Logger.Info("wpcli: promote starting",
                    {{"uid", p.UID}, {"staging", *staging}, {"live", *live}, {"backup", *backup}});
  std::vector<std::string> excludes;
  // When staging lies inside live, as public_html/staging in public_html, the pattern is
  // "/staging". The leading slash ties it to the top of the transfer, so a directory of that name
  // deeper down is still copied. The snapshot then leaves staging out, and the later rsync does
  // not delete it.
  if (const auto [rel, below] = RelativePath(*live, *staging); below && rel != ".")
    excludes.push_back("/" + rel);

  // The snapshot holds the live files and the live database before either is replaced; older
  // snapshots go only once it is complete.
  if (auto r = Snapshot(ctx, *account, *live, *backup, excludes); !r)
    return base::Errorf("wpcli: live snapshot: %w", r.error());
  if (auto r = DumpToSnapshot(ctx, *account, *backup, p.LiveDB); !r)
    return base::Errorf("wpcli: live snapshot: %w", r.error());
  // Its outcome is not looked at: leftover old backups are no reason to stop here.
  PruneOldBackups(*account, *live, *backup);

  // The database is replaced before the files, and from here on a failure can leave live partly
  // changed. The error returns before the cleanup, so staging and the snapshot are both still
  // there.
  if (auto r = DumpInto(p.UID, p.StagingDB, p.LiveDB); !r)
    return base::Errorf("wpcli: mysql dump/import: %w", r.error());
  if (auto r = RsyncOver(ctx, *account, *staging, *live, excludes); !r)
    return base::Errorf("wpcli: rsync: %w", r.error());
  // The rsync has just brought over staging's wp-config.php, which names the staging database.
  // Live must be pointed back at its own before search-replace runs, and before the cleanup drops
  // the other one.
  if (auto r = RunAs(ctx, *account, p.PHPVersion, *live,
                     {"config", "set", "DB_NAME", p.LiveDB, "--path=" + *live, "--type=constant"});
      !r) {
    return base::Errorf("wpcli: config set DB_NAME: %w", r.error());
  }
  if (auto r = RunAs(ctx, *account, p.PHPVersion, *live,
                     {"search-replace", p.FromURL, p.ToURL, "--path=" + *live, "--all-tables",
                      "--skip-columns=guid", "--report-changed-only"});
      !r) {
    return base::Errorf("wpcli: search-replace: %w", r.error());
  }
  // The cleanup gets the cleaned and checked paths in place of the request's text, as it removes
  // whole trees by them. LivePath stays as it was sent, since the cleanup does not read it.
  PromoteParams resolved = p;
  resolved.StagingPath = *staging;
  resolved.BackupPath = *backup;
  CleanupAfterPromote(ctx, *account, resolved);
  opts_.Logger.Info("wpcli: promote done",
                    {{"live", *live}, {"backup", *backup}, {"kept_backup", p.KeepBackup}});
  return *backup;
}

// Runs when the new site is already live, so each failure is logged and the next step is still
// tried; the promotion counts as done either way.
void Manager::CleanupAfterPromote(const base::Context& ctx, const Account& a, const PromoteParams& p) {
  if (auto r = RemoveTree(a, p.StagingPath); !r) {
    opts_.Logger.Warn("wpcli: promote cleanup: rm staging dir",
                      {{"path", p.StagingPath}, {"err", r.error()}});
  } else {
    opts_.Logger.Info("wpcli: promote cleanup: removed staging dir", {{"path", p.StagingPath}});
  }
  // With one database for both sites, dropping staging's would drop the live one.
  if (p.StagingDB != p.LiveDB) {
    std::string quoted;
    // Doubling a backtick keeps it inside the quoted identifier: a`b becomes a``b.
    for (char c : p.StagingDB) quoted += c == '`' ? std::string("``") : std::string(1, c);
    // Run without AccountCommand, so under the agent's own rights and not the account's.
    auto r = runner_.Run(ctx, {.Argv = {"mysql", "-e", "DROP DATABASE IF EXISTS `" + quoted + "`"}});
    base::Error err = r ? r->ExitErr() : r.error();
    if (err) {
      opts_.Logger.Warn("wpcli: promote cleanup: drop staging DB",
                        {{"db", p.StagingDB}, {"err", err}, {"out", r ? base::Trim(r->Combined) : ""}});
    } else {
      opts_.Logger.Info("wpcli: promote cleanup: dropped staging DB", {{"db", p.StagingDB}});
    }
  }
  // The snapshot goes last and only when the caller did not ask to keep it. After that the old
  // live site can no longer be restored from it.
  if (p.KeepBackup) return;
  if (auto r = RemoveTree(a, p.BackupPath); !r) {
    opts_.Logger.Warn("wpcli: promote cleanup: rm rollback snapshot",
                      {{"path", p.BackupPath}, {"err", r.error()}});
  } else {
    opts_.Logger.Info("wpcli: promote cleanup: discarded rollback snapshot", {{"path", p.BackupPath}});
  }
}

}  // namespace vestrion::agent::wpcli
