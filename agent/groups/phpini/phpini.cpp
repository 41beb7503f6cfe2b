/*
 * Keeps an account's php.ini overrides as a marked text block inside its PHP-FPM pool files, and
 * reads them back from there. A set request is filtered, sorted by name and rendered once, then
 * spliced into the pool file of each supported PHP version by a callback given to EditPool.
 * Reading parses the block of the first version whose pool file exists. Rendering, removing and
 * parsing rely on the same two markers, so changing a marker would leave blocks already on disk
 * unrecognised.
 */
#include "agent/groups/phpini/phpini.h"

#include <algorithm>
#include <ctime>

#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "pkg/types/validate.h"

namespace vestrion::agent::phpini {
namespace {

using phpfpm::kOverridesEnd;
using phpfpm::kOverridesStart;

constexpr size_t kMaxBlockLine = 65536;

// Directives that a site's own code must not change at run time.
bool IsAdminDirective(std::string_view name) {
  return name.starts_with("display_") || name == "expose_php" || name == "log_errors";
}

// The views point into text, which must outlive them. The piece after the last line break is kept
// even when empty: "a\n" gives "a" and "", so joining with line breaks restores the text exactly.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (size_t start = 0;;) {
    const size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

std::string LocalTimeRFC3339() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  const long offset = local.tm_gmtoff;
  if (offset == 0) return std::string(stamp) + "Z";
  // tm_gmtoff is in seconds east of UTC, and the sign is written separately: -12600 gives 210
  // minutes, printed as -03:30.
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  return base::Format("%s%s%02d:%02d", stamp, offset < 0 ? "-" : "+", minutes / 60, minutes % 60);
}

std::string PoolName(uint32_t uid) {
  return base::Format("u%d", uid);
}

}  // namespace

// A bare "[]" does not count, nor does a header with text after its bracket.
bool IsSectionHeader(std::string_view line) {
  const std::string_view t = base::Trim(line);
  return t.size() > 2 && t.front() == '[' && t.back() == ']';
}

std::pair<std::vector<Entry>, int64_t> FilterSafe(const std::vector<Entry>& entries) {
  std::vector<Entry> kept;
  int64_t skipped = 0;
  for (const Entry& e : entries) {
    const std::string_view name = base::Trim(e.Name);
    // An empty value passes, while an empty name does not. The character set below needs its
    // explicit length of 3, as the NUL would otherwise end it.
    const std::string_view value = base::Trim(e.Value);
    // A line break or NUL in a value would add a directive of the tenant's choosing.
    if (name.empty() || !types::IsSafePHPDirective(name) ||
        value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
      ++skipped;
      continue;
    }
    kept.push_back({std::string(name), std::string(value)});
  }
  return {std::move(kept), skipped};
}

std::string RenderBlock(const std::vector<Entry>& sorted, std::string_view applied_at) {
  std::string out(kOverridesStart);
  out += "\n; last applied: ";
  out += applied_at;
  out += '\n';
  for (const Entry& e : sorted) {
    out += base::Format("%s[%s] = %s\n", IsAdminDirective(e.Name) ? "php_admin_value" : "php_value", e.Name,
                        e.Value);
  }
  out += kOverridesEnd;
  out += '\n';
  return out;
}

// Without both markers the content comes back unchanged, so a block cut off before its end marker
// is never removed by guesswork.
std::string RemoveBlock(std::string_view content) {
  const size_t start = content.find(kOverridesStart);
  if (start == std::string_view::npos) return std::string(content);
  const size_t end = content.find(kOverridesEnd, start);
  if (end == std::string_view::npos) return std::string(content);
  size_t cut_end = end + kOverridesEnd.size();
  if (cut_end < content.size() && content[cut_end] == '\n') ++cut_end;
  // Blank space before the block goes too, and one line break is put back below: "a = 1\n\n",
  // block, "[u2]\n" becomes "a = 1\n[u2]\n". A block at the very start leaves no line break
  // behind.
  size_t cut_start = start;
  while (cut_start > 0 && (content[cut_start - 1] == ' ' || content[cut_start - 1] == '\t' ||
                           content[cut_start - 1] == '\n')) {
    --cut_start;
  }
  std::string out(content.substr(0, cut_start));
  if (!out.empty() && out.back() != '\n') out += '\n';
  out += content.substr(cut_end);
  return out;
}

std::string SpliceBlock(std::string_view content, std::string_view block, std::string_view pool) {
  // The old block goes first, so applying again replaces it; an empty block therefore means plain
  // removal.
  std::string base_text = RemoveBlock(content);
  if (block.empty()) return base_text;
  // These views point into base_text, so it must not change while they are in use. The branch
  // without a matching section appends to it, but returns at once.
  const std::vector<std::string_view> lines = SplitLines(base_text);
  const std::string header = base::Format("[%s]", pool);
  const auto head = std::ranges::find_if(lines, [&](std::string_view l) { return base::Trim(l) == header; });
  if (head == lines.end()) {
    if (base_text.empty() || base_text.back() != '\n') base_text += '\n';
    base_text += '\n';
    base_text += block;
    return base_text;
  }
  const size_t head_at = static_cast<size_t>(head - lines.begin());
  // end becomes one past the section's last non-blank line, and never moves back over the header.
  // For "[u20001]", "user = u", "", "[u20002]" it runs to 3, then steps back to 2.
  size_t end = head_at + 1;
  while (end < lines.size() && !IsSectionHeader(lines[end])) ++end;
  while (end - 1 > head_at && base::Trim(lines[end - 1]).empty()) --end;

  while (!block.empty() && block.back() == '\n') block.remove_suffix(1);
  std::vector<std::string_view> out(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(end));
  out.emplace_back();
  for (std::string_view l : SplitLines(block)) out.push_back(l);
  // The blank lines moved past give way to the one empty line before the next section; kept,
  // they would grow by one at every application.
  size_t rest = end;
  while (rest < lines.size() && base::Trim(lines[rest]).empty()) ++rest;
  // When nothing but blank lines follows, the file ends at the end marker without a line break.
  if (rest < lines.size()) {
    out.emplace_back();
    out.insert(out.end(), lines.begin() + static_cast<std::ptrdiff_t>(rest), lines.end());
  }
  std::string joined;
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += out[i];
  }
  return joined;
}

std::vector<Entry> ParseBlock(std::string_view content) {
  const size_t start = content.find(kOverridesStart);
  if (start == std::string_view::npos) return {};
  const size_t end = content.find(kOverridesEnd, start);
  if (end == std::string_view::npos) return {};
  // The first piece is what follows the start marker on its own line, empty in a rendered block
  // and skipped like the time stamp comment.
  const size_t body_at = start + kOverridesStart.size();
  std::vector<Entry> out;
  for (std::string_view line : SplitLines(content.substr(body_at, end - body_at))) {
    // An overlong line ends the parse; entries read before it are still returned.
    if (line.size() > kMaxBlockLine) break;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = base::Trim(line);
    if (line.empty() || line.starts_with(';')) continue;
    const size_t lb = line.find('[');
    const size_t rb = line.find(']');
    // The first equals sign splits the line, so later ones stay in the value. It must follow the
    // closing bracket: "php_value[y] 2 =" gives y with an empty value.
    const size_t eq = line.find('=');
    if (lb == std::string_view::npos || rb == std::string_view::npos || eq == std::string_view::npos ||
        rb < lb || eq < rb) {
      continue;
    }
    // The word before the bracket is dropped, since RenderBlock derives it again from the name.
    out.push_back({std::string(base::Trim(line.substr(lb + 1, rb - lb - 1))),
                   std::string(base::Trim(line.substr(eq + 1)))});
  }
  return out;
}

Manager::Manager(phpfpm::Manager& fpm, std::function<std::string()> now)
    : fpm_(fpm), now_(now ? std::move(now) : std::function<std::string()>(LocalTimeRFC3339)) {}

base::Result<ApplyResult> Manager::Apply(const base::Context& ctx, uint32_t uid,
                                         const std::vector<Entry>& entries) {
  auto [kept, skipped] = FilterSafe(entries);
  // Entries with distinct names give the same block whatever their order in the request.
  std::ranges::sort(kept, {}, &Entry::Name);
  // Rendered once, so every version gets the same stamp. A new stamp alone makes the text differ,
  // even for the same entries.
  const std::string block = RenderBlock(kept, now_());
  const std::string pool = PoolName(uid);
  ApplyResult out{.Skipped = skipped};
  for (std::string_view version : phpfpm::SupportedVersions()) {
    auto changed = fpm_.EditPool(ctx, uid, version,
                                 [&](std::string_view content) { return SpliceBlock(content, block, pool); });
    // The first error ends the run; versions handled before it keep the new block.
    if (!changed) return changed.error();
    // The result has two levels: no value means the version has no pool for this account,
    // otherwise the bool tells whether the file changed.
    if (!*changed) continue;
    if (out.Path.empty()) out.Path = fpm_.PoolPath(uid, version);
    if (**changed) out.Reloaded.emplace_back(version);
  }
  if (out.Path.empty()) {
    out.Path = "(inline in pool.d)";
    return out;
  }
  out.Count = static_cast<int64_t>(kept.size());
  return out;
}

base::Result<std::vector<Entry>> Manager::Read(uint32_t uid) const {
  for (std::string_view version : phpfpm::SupportedVersions()) {
    auto content = base::ReadFile(fpm_.PoolPath(uid, version));
    if (!content) {
      // A missing file moves on to the next version, but any other read error is returned rather
      // than passed off as an empty list.
      if (content.error().Is(base::ErrNotExist)) continue;
      return content.error();
    }
    return ParseBlock(*content);
  }
  return std::vector<Entry>();
}

base::Result<void> Manager::RemoveAll(const base::Context& ctx, uint32_t uid) {
  std::vector<base::Error> errs;
  for (std::string_view version : phpfpm::SupportedVersions()) {
    auto r = fpm_.EditPool(ctx, uid, version, [](std::string_view content) { return RemoveBlock(content); });
    // Errors are collected so that one failing version does not keep the block in the others.
    if (!r) errs.push_back(r.error());
  }
  if (base::Error err = base::Join(errs)) return err;
  return {};
}

void Handlers::Register(Dispatcher& d) {
  d.Register<&Handlers::SetPHPIniOverrides>(*this, "phpini.set");
  d.Register<&Handlers::GetPHPIniOverrides>(*this, "phpini.get");
}

base::Result<void> Handlers::RemoveAccountData(const base::Context& ctx, uint32_t uid) {
  return mgr_.RemoveAll(ctx, uid);
}

base::Result<rpc::SetPHPIniOverridesResp> Handlers::SetPHPIniOverrides(
    const base::Context& ctx, const rpc::SetPHPIniOverridesReq& req) {
  if (req.UID == 0) return base::New("phpini.set: uid required");
  std::vector<Entry> entries;
  entries.reserve(req.Entries.size());
  for (const rpc::PHPIniEntry& e : req.Entries) entries.push_back({e.Name, e.Value});
  auto applied = mgr_.Apply(ctx, req.UID, entries);
  if (!applied) return applied.error();
  return rpc::SetPHPIniOverridesResp{
      .Path = applied->Path, .Count = applied->Count, .Skipped = applied->Skipped};
}

base::Result<rpc::GetPHPIniOverridesResp> Handlers::GetPHPIniOverrides(
    const base::Context& /*ctx*/, const rpc::GetPHPIniOverridesReq& req) {
  if (req.UID == 0) return base::New("phpini.get: uid required");
  auto entries = mgr_.Read(req.UID);
  if (!entries) return entries.error();
  rpc::GetPHPIniOverridesResp out;
  for (Entry& e : *entries) out.Entries.push_back({std::move(e.Name), std::move(e.Value)});
  return out;
}

// No clock is passed, so blocks carry the local time. The handlers keep a reference to fpm, which
// must outlive them.
std::unique_ptr<Handlers> NewGroup(const NodeDeps& deps, phpfpm::Manager& fpm) {
  return std::make_unique<Handlers>(deps.Logger, fpm);
}

}  // namespace vestrion::agent::phpini
