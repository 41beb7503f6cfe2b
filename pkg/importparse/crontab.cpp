// Crontab import: schedule and command split, validated as the panel validates its own
// entries, with foreign PHP interpreter paths rewritten to "php" plus a chosen version.
#include <array>
#include <optional>

#include "pkg/base/strings.h"
#include "pkg/importparse/importparse.h"
#include "pkg/importparse/regex.h"
#include "pkg/types/validate.h"

namespace vestrion::importparse {

namespace {

constexpr bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// isEnvLine: NAME=value lines (MAILTO, SHELL, PATH ...) set the environment, they run nothing.
bool IsEnvLine(std::string_view line) {
  size_t end = 0;
  while (end < line.size() && !IsBlank(line[end])) ++end;
  const std::string_view head = line.substr(0, end);
  const size_t eq = head.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  for (size_t i = 0; i < eq; ++i) {
    if (!IsNameChar(head[i])) return false;
  }
  return true;
}

struct Split {
  std::string_view Schedule;
  std::string_view Command;
};

std::optional<Split> SplitScheduleCommand(std::string_view line) {
  if (line.starts_with('@')) {
    size_t i = 0;
    while (i < line.size() && !IsBlank(line[i])) ++i;
    if (i == line.size()) return std::nullopt;
    return Split{line.substr(0, i), base::Trim(line.substr(i))};
  }
  int field = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    if (IsBlank(line[i]) || (i > 0 && !IsBlank(line[i - 1]))) continue;
    if (++field == 6) return Split{base::Trim(line.substr(0, i)), base::Trim(line.substr(i))};
  }
  return std::nullopt;
}

const std::array<Regex, 7>& InterpreterPatterns() {
  static const std::array<Regex, 7> patterns = {
      Regex::MustCompile(R"(^/usr/local/bin/ea-php(\d)(\d+)\b)"),
      Regex::MustCompile(R"(^/opt/cpanel/ea-php(\d)(\d+)/root/usr/bin/php(?:-cgi)?\b)"),
      Regex::MustCompile(R"(^/opt/alt/php(\d)(\d+)/usr/bin/php(?:-cgi)?\b)"),
      Regex::MustCompile(R"(^/usr/local/php(\d)(\d+)/bin/php(?:-cgi)?\b)"),
      Regex::MustCompile(R"(^/usr/local/bin/php(\d)(\d+)\b)"),
      Regex::MustCompile(R"(^/usr/bin/php(\d)\.(\d+)\b)"),
      Regex::MustCompile(R"(^/usr/bin/php-cgi(\d)\.?(\d+)\b)"),
  };
  return patterns;
}

// sanitizePHPPrefix: the interpreter path becomes "php"; its version becomes the entry's PHP
// version when the system runs it, else a comment says which one the account had.
void SanitizePHPPrefix(archive::CronEntryRef& entry) {
  for (const Regex& re : InterpreterPatterns()) {
    const auto m = re.Find(entry.Command);
    if (!m) continue;
    const std::string version = std::string(m->Group(1)) + "." + std::string(m->Group(2));
    entry.Command = "php" + entry.Command.substr(m->Groups[0].second);
    if (auto v = types::ValidateCronPHPVersion(version)) {
      entry.PHPVersion = *v;
    } else {
      entry.Comment = "[imported from PHP " + version + " — unsupported, using account default]";
    }
    return;
  }
}

}  // namespace

base::Result<Crontab> ParseCrontab(std::string_view text) {
  Crontab out;
  const base::Error err = ForEachLine(text, kMaxLineBytes, [&](std::string_view raw) {
    const std::string_view line = base::Trim(raw);
    if (line.empty() || line.starts_with('#') || IsEnvLine(line)) return;
    const auto split = SplitScheduleCommand(line);
    if (!split) {
      out.Invalid.push_back({std::string(raw), "could not split schedule + command"});
      return;
    }
    if (base::Error e = types::ValidateCronSchedule(split->Schedule)) {
      out.Invalid.push_back({std::string(raw), "schedule: " + e.Message()});
      return;
    }
    if (base::Error e = types::ValidateCronCommand(split->Command)) {
      out.Invalid.push_back({std::string(raw), "command: " + e.Message()});
      return;
    }
    archive::CronEntryRef entry;
    entry.Schedule = split->Schedule;
    entry.Command = split->Command;
    SanitizePHPPrefix(entry);
    out.Entries.push_back(std::move(entry));
  });
  if (err) return err;
  return out;
}

}  // namespace vestrion::importparse
