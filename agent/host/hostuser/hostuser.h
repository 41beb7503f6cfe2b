// What the host and the panel say about a hosting account: its Linux user, its membership of
// the hosting group, and whether the panel has suspended it. Shared by the agent's stream
// server and password-check daemon and by the set-user-id SFTP helper, which reads the
// host's files directly instead of going through the name service.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/result.h"

namespace vestrion::agent::hostuser {

// Uids from here up are hosting accounts.
inline constexpr uint32_t kFirstHostingUID = 20000;
// The group every hosting account belongs to.
inline constexpr std::string_view kHostingGroup = "vestrion-users";
// The panel database, where the agent and the SFTP helper read an account's suspension.
inline constexpr std::string_view kPanelDB = "/var/lib/vestrion/panel.db";

// A group entry can hold every hosting account; past this a file is taken as broken.
inline constexpr size_t kMaxEntryBuffer = size_t{64} << 20;

// WithGrowingBuffer runs a reentrant user or group call (getgrnam_r, fgetgrent_r, ...) with
// buf, doubling buf while the call answers ERANGE, and answers the call's last result.
template <typename Call>
int WithGrowingBuffer(std::vector<char>& buf, Call call) {
  if (buf.empty()) buf.resize(4096);
  for (;;) {
    const int rc = call(buf);
    if (rc != ERANGE || buf.size() >= kMaxEntryBuffer) return rc;
    buf.resize(buf.size() * 2);
  }
}

// HostUser is what the name service says about a Linux user.
struct HostUser {
  uint32_t UID = 0;
  bool InHostingGroup = false;  // primary or supplementary member of the hosting group
};

// LookupName and LookupUID read the name service; nullopt when no such user.
std::optional<HostUser> LookupName(const std::string& name, std::string_view group = kHostingGroup);
std::optional<HostUser> LookupUID(uint32_t uid, std::string_view group = kHostingGroup);

// FileUser and FileGroup are entries of the passwd and group files.
struct FileUser {
  std::string Name;
  uint32_t UID = 0;
  uint32_t GID = 0;
  std::string Gecos;
};
struct FileGroup {
  std::string Name;
  uint32_t GID = 0;
  std::vector<std::string> Members;
};

// ReadUserFile finds uid in a passwd file ("unknown user id %d" when it is not there);
// ReadGroupFile reads every entry of a group file, however long.
base::Result<FileUser> ReadUserFile(const std::string& path, uint32_t uid);
base::Result<std::vector<FileGroup>> ReadGroupFile(const std::string& path);

// Suspended reads the account's suspension from the panel database (read-only): false for
// a uid the panel does not know. An unreadable database is an error, which callers take
// as a refusal.
base::Result<bool> Suspended(const std::string& db_path, uint32_t uid);

}  // namespace vestrion::agent::hostuser
