// The kernel settings that keep accounts apart where nothing but the kernel does: ports below
// 1024 are root's alone (the platform's own services listen there, and a tenant that bound one
// first would receive what is meant for them), and a hard link is made only to a file its maker
// may write (else a second name an account gives root's or another account's file in its home
// is read by root's backups of that home and restored to the account).
#pragma once

#include <string>
#include <vector>

namespace vestrion::agent::hostprep {

// The files the settings are read from; a test points them at files of its own.
struct SettingsPaths {
  std::string UnprivilegedPortStart = "/proc/sys/net/ipv4/ip_unprivileged_port_start";
  std::string ProtectedHardlinks = "/proc/sys/fs/protected_hardlinks";
};

struct SettingsCheck {
  bool PortsRootOnly = false;
  bool HardlinksProtected = false;
  std::vector<std::string> Problems;  // a sentence each, for the administrator

  bool Safe() const { return Problems.empty(); }
};

// CheckSettings reads both settings. A setting that cannot be read counts as unsafe, but for
// the port setting on a kernel that lacks it (ports below 1024 are then always root's).
SettingsCheck CheckSettings(const SettingsPaths& paths = {});

}  // namespace vestrion::agent::hostprep
