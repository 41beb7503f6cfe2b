// Exim-style alias files: "local: target, target". Pipes to programs and the pseudo-targets
// are not carried over; the conversion summary names them.
#include "pkg/base/strings.h"
#include "pkg/importparse/importparse.h"

namespace vestrion::importparse {

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  return base::AsciiLower(a) == base::AsciiLower(b);
}

bool IsPseudoTarget(std::string_view targets) {
  return EqualFold(targets, ":fail:") || EqualFold(targets, ":defer:") || EqualFold(targets, ":blackhole:");
}

void ParseAliasLine(std::string_view domain, std::string_view raw, Aliases& out) {
  const std::string_view line = base::Trim(raw);
  if (line.empty() || line.starts_with('#')) return;
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) {
    out.Dropped.push_back("no colon: " + std::string(line));
    return;
  }
  std::string local(base::Trim(line.substr(0, colon)));
  const std::string_view targets = base::Trim(line.substr(colon + 1));
  if (local.empty() || targets.empty()) return;
  if (local == "*" || EqualFold(local, domain)) local.clear();
  const std::string address = local + "@" + std::string(domain);
  if (IsPseudoTarget(targets)) {
    out.Dropped.push_back("pseudo-target (" + std::string(targets) + ") for " + address);
    return;
  }
  archive::MailAlias alias{std::string(domain), local, {}};
  std::string_view rest = targets;
  while (true) {
    const size_t comma = rest.find(',');
    const std::string_view piece = base::Trim(rest.substr(0, comma));
    if (piece.starts_with('|') || piece.starts_with("\"|")) {
      out.Dropped.push_back("pipe target dropped for " + address + ": " + std::string(piece));
    } else if (!piece.empty()) {
      alias.Targets.emplace_back(piece);
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  if (!alias.Targets.empty()) out.Aliases.push_back(std::move(alias));
}

}  // namespace

base::Result<Aliases> ParseAliases(std::string_view domain, std::string_view text) {
  Aliases out;
  const base::Error err =
      ForEachLine(text, kMaxLineBytes, [&](std::string_view line) { ParseAliasLine(domain, line, out); });
  if (err) return err;
  return out;
}

}  // namespace vestrion::importparse
