/*
 * Reads two kernel settings as numbers and turns each into a flag and, when it is not as wanted, a
 * sentence for the administrator. ReadNumber gives either a value or an error, and CheckSettings
 * judges the two settings independently, so one bad setting does not hide the other.
 */
#include "agent/host/hostprep/settings.h"

#include <cerrno>
#include <charconv>
#include <optional>

#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"

namespace vestrion::agent::hostprep {

namespace {

constexpr int64_t kPrivilegedPorts = 1024;

struct Read {
  std::optional<int64_t> Value;
  base::Error Err;  // set when the file could not be read, or holds no number
};

Read ReadNumber(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return {.Value = std::nullopt, .Err = text.error()};
  const std::string_view t = base::Trim(*text);
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // from_chars stops at the first character it cannot use: 80x would give 80 with end short of the
  // text, so the whole text must be consumed. An overflowing number fails through ec.
  if (ec != std::errc() || end != t.data() + t.size() || t.empty())
    return {.Value = std::nullopt, .Err = base::Errorf("%s holds %q, not a number", path, t)};
  return {.Value = v, .Err = base::Error()};
}

}  // namespace

SettingsCheck CheckSettings(const SettingsPaths& paths) {
  SettingsCheck out;
  const Read ports = ReadNumber(paths.UnprivilegedPortStart);
  if (ports.Value) {
    // The setting is the first port open to everyone: 1024 and 4096 pass, 80 does not.
    out.PortsRootOnly = *ports.Value >= kPrivilegedPorts;
    if (!out.PortsRootOnly)
      out.Problems.push_back(base::Format(
          "net.ipv4.ip_unprivileged_port_start is %d: any account may listen on the ports below 1024 "
          "that the platform's services use (set it to 1024)",
          *ports.Value));
  } else if (base::ErrnoOf(ports.Err) == ENOENT) {
    out.PortsRootOnly = true;
  } else {
    out.Problems.push_back("net.ipv4.ip_unprivileged_port_start could not be read: " + ports.Err.Message());
  }
  const Read links = ReadNumber(paths.ProtectedHardlinks);
  // Just the value 1 counts as protected; another number is named in the problem.
  out.HardlinksProtected = links.Value && *links.Value == 1;
  if (links.Value && !out.HardlinksProtected) {
    out.Problems.push_back(base::Format(
        "fs.protected_hardlinks is %d: an account may give another's file a second name in its home "
        "(set it to 1)",
        *links.Value));
  } else if (!links.Value) {
    out.Problems.push_back("fs.protected_hardlinks could not be read: " + links.Err.Message());
  }
  return out;
}

}  // namespace vestrion::agent::hostprep
