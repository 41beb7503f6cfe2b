// Where installs live and the names the installer makes.
#include <ctime>
#include <regex>
#include <string>

#include "panel/internal/api/core/scope.h"
#include "panel/internal/api/installer/internal.h"
#include "panel/internal/http/handler/handler.h"
#include "panel/internal/services/packagelimits/packagelimits.h"
#include "panel/internal/store/databases.h"
#include "panel/internal/store/domains.h"
#include "panel/internal/store/errors.h"
#include "panel/internal/store/scriptinstalls.h"
#include "pkg/base/crypto.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"

namespace vestrion::api::installer {
namespace {

// The pattern allows dots, so "." and ".." have to be excluded by name; "v1.2" and "a..b" both
// pass. The expression is static because compiling it for each segment would be slow.
bool GoodSegment(std::string_view seg) {
  static const std::regex kSegment("^[A-Za-z0-9._-]+$");
  return !seg.empty() && seg != "." && seg != ".." && std::regex_match(seg.begin(), seg.end(), kSegment);
}

// Returns a view into the caller's text, so it must not outlive that text. Input made only of
// slashes comes back empty, which ResolveInstallDir treats as no subfolder.
std::string_view TrimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// WithoutDotDot removes every ".." and then the empty segments that leaves.
std::string WithoutDotDot(std::string s) {
  // The dots are deleted, not resolved to a parent directory: "a/../b" becomes "a//b" and then
  // "a/b", not "b". The slash loop removes one slash at a time, so longer runs also shrink to one.
  for (size_t at = s.find(".."); at != std::string::npos; at = s.find("..")) s.erase(at, 2);
  for (size_t at = s.find("//"); at != std::string::npos; at = s.find("//")) s.erase(at, 1);
  while (!s.empty() && s.front() == '/') s.erase(0, 1);
  return s;
}

}  // namespace

std::string InstallTarget(int64_t id) {
  return "script_install:" + std::to_string(id);
}

std::string AccountHome(uint32_t uid) {
  return "/home/u" + std::to_string(uid);
}

// The first source that is given wins: subfolder, then install_path, then the document root
// itself. A bad subfolder is refused, while an install_path is cleaned up and used. Paths are
// handled purely as text, without looking at the disk.
base::Result<InstallDir> ResolveInstallDir(uint32_t uid, std::string_view doc_root,
                                           std::string_view subfolder, std::string_view install_path) {
  const std::string home = AccountHome(uid);
  InstallDir out;
  const std::string_view sub = TrimSlashes(base::Trim(subfolder));
  if (!sub.empty()) {
    // Checks the text between slashes piece by piece. For "a//b" the second piece is empty and is
    // refused. The last piece has no slash after it, so npos is passed on as the length and takes
    // the rest.
    for (size_t start = 0;;) {
      const size_t end = sub.find('/', start);
      if (!GoodSegment(sub.substr(start, end == std::string_view::npos ? end : end - start))) {
        return handler::APIError(400, "bad_subfolder",
                                 "subfolder segments must match [A-Za-z0-9._-]+ and not contain '..'");
      }
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
    std::string_view root = doc_root;
    while (!root.empty() && root.back() == '/') root.remove_suffix(1);
    out.Abs = std::string(root) + "/" + std::string(sub);
    out.URLSuffix = "/" + std::string(sub);
  } else if (!install_path.empty()) {
    std::string_view p = install_path;
    if (p.front() == '/') p.remove_prefix(1);
    // For "/" nothing is left after the home, giving "/home/u1001/". The loop below removes that
    // slash and stops at the length of the home, so the home itself is never shortened.
    out.Abs = home + "/" + WithoutDotDot(std::string(p));
    while (out.Abs.size() > home.size() && out.Abs.back() == '/') out.Abs.pop_back();
  } else {
    out.Abs = std::string(doc_root);
    while (out.Abs.size() > 1 && out.Abs.back() == '/') out.Abs.pop_back();
  }
  // Applies to all three sources, so a document root outside the home is refused as well. The
  // added slash matters: without it "/home/u10/site" would count as lying inside "/home/u1".
  if (out.Abs != home && !out.Abs.starts_with(home + "/")) {
    return handler::APIError(400, "bad_install_path",
                             "install_path must stay inside the account's home directory");
  }
  // The extra 1 skips the slash after the home, so "/home/u1001/public_html/blog" is stored as
  // "public_html/blog".
  out.Rel = out.Abs == home ? "." : out.Abs.substr(home.size() + 1);
  if (out.Rel.empty()) out.Rel = ".";
  return out;
}

// Reverses the Rel that ResolveInstallDir makes: "." or an empty path gives the home, and
// "public_html" gives "/home/u1001/public_html". One leading slash is accepted and dropped.
std::string AbsInstallDir(uint32_t uid, std::string_view rel) {
  if (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  if (rel.empty() || rel == ".") return AccountHome(uid);
  return AccountHome(uid) + "/" + std::string(rel);
}

base::Result<std::string> RandomHex(size_t n) {
  auto bytes = base::RandomBytes(n);
  if (!bytes) return bytes.error();
  return base::HexEncode(*bytes);
}

// Six random bytes become 12 hex digits, so the short name has 15 characters, and for UID 1001 the
// full one is "u1001_" followed by those 15. Existing names are not looked up; the 48 random bits
// keep names apart.
base::Result<DatabaseName> NewDatabaseName(uint32_t uid) {
  auto hex = RandomHex(6);
  if (!hex) return hex.error();
  DatabaseName out{.Short = "wp_" + *hex};
  out.Full = base::Format("u%d_%s", uid, out.Short);
  return out;
}

std::string SnapshotPath(std::string_view live_dir) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  // gmtime_r fills the local tm, whereas gmtime returns a buffer that other threads may overwrite.
  gmtime_r(&now, &tm);
  char stamp[32];
  const size_t n = std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  return std::string(live_dir) + "-prev-" + std::string(stamp, n);
}

base::Result<store::ScriptInstall> InstallOf(const InstallerRoutes& d, const httpserver::Request& r,
                                             int64_t id) {
  auto inst = d.Installs.GetScriptInstall(r.Context(), id);
  if (!inst) return handler::NotFoundAs(inst.error(), "install not found");
  // Uses the same status and text as a missing row, so the answer does not reveal that the id
  // exists. The row has to be read first, because it names the owning account.
  if (!OwnAccountOrAdmin(r, inst->AccountID)) return handler::APIError(404, "not_found", "install not found");
  return inst;
}

base::Result<void> CheckDatabaseLimit(const InstallerRoutes& d, const base::Context& ctx, int64_t account_id,
                                      const types::Limits& limits) {
  auto room = packagelimits::DatabaseRoom(ctx, d.Databases, limits, account_id);
  if (!room) return handler::Relabel(room.error(), 500, "internal");
  // Full means there is no room for one more, so this has to run before the database is created. A
  // count that could not be read gives a 500 and not a refusal.
  if (room->Full()) return handler::APIError(403, "limit_exceeded", room->Refusal());
  return {};
}

std::string PHPVersionOf(const InstallerRoutes& d, const base::Context& ctx,
                         const store::ScriptInstall& inst) {
  // An install may have no domain. A failed lookup also gives an empty version, so callers cannot
  // tell the two apart.
  if (!inst.DomainID) return "";
  auto dom = d.Domains.GetDomain(ctx, *inst.DomainID);
  return dom ? dom->PHPVersion : "";
}

}  // namespace vestrion::api::installer
