/*
 * Recognises the leading directory of a backup archive in its two naming forms and takes the
 * account name from it. RecognisePrefix tries both and returns the user with the prefix, slash
 * included, for callers to strip from entry names. The two remaining helpers tidy a path and spot
 * parent references.
 */
#include "pkg/cpanel/names.h"

namespace vestrion::cpanel {

std::string_view TrimLeadingDotsAndSlashes(std::string_view name) {
  const size_t i = name.find_first_not_of("./");
  return i == std::string_view::npos ? std::string_view() : name.substr(i);
}

// Works with or without a slash: cpmove-bob and cpmove-bob/version both give bob, while cpmove-/x
// gives nothing.
std::optional<std::string> StripCpmovePrefix(std::string_view name) {
  constexpr std::string_view kCpmove = "cpmove-";
  if (!name.starts_with(kCpmove)) return std::nullopt;
  const std::string_view rest = name.substr(kCpmove.size());
  const std::string_view user = rest.substr(0, rest.find('/'));
  if (user.empty()) return std::nullopt;
  return std::string(user);
}

std::optional<WHMPrefix> StripWHMBackupPrefix(std::string_view name) {
  constexpr std::string_view kBackup = "backup-";
  if (!name.starts_with(kBackup) || name.size() == kBackup.size()) return std::nullopt;
  const std::string_view rest = name.substr(kBackup.size());
  const std::string_view segment = rest.substr(0, rest.find('/'));
  // The user follows the last underscore: backup-1.2.2024_03-04-05_bob2-x gives bob2-x. Without an
  // underscore the whole segment is tested, and the dots in a bare date make it fail below.
  const size_t us = segment.rfind('_');
  const std::string_view user = us == std::string_view::npos ? segment : segment.substr(us + 1);
  if (user.empty()) return std::nullopt;
  for (const char c : user) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return std::nullopt;
  }
  return WHMPrefix{std::string(user), std::string(kBackup) + std::string(segment) + "/"};
}

std::optional<WHMPrefix> RecognisePrefix(std::string_view name) {
  if (auto user = StripCpmovePrefix(name)) return WHMPrefix{*user, "cpmove-" + *user + "/"};
  return StripWHMBackupPrefix(name);
}

bool HasDotDotElement(std::string_view name) {
  while (true) {
    const size_t slash = name.find('/');
    // Compares whole elements, so a/../b matches and a..b does not.
    if (name.substr(0, slash) == "..") return true;
    if (slash == std::string_view::npos) return false;
    name.remove_prefix(slash + 1);
  }
}

}  // namespace vestrion::cpanel
