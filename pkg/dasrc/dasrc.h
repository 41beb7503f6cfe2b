// The client of a DirectAdmin server's HTTPS API, from which accounts are migrated: it
// checks the login and its reach, lists users and packages, and fetches a user's backup as
// a stream that deletes the remote file when it is closed. The server's certificate is
// checked against a pinned SHA-256 fingerprint instead of a CA chain.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/archive/archive.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace vestrion::dasrc {

struct RemoteAccount {
  std::string User;
  std::string Domain;
  std::string Email;
  std::string Plan;
  std::string Owner;
  int64_t Suspend = 0;
};

struct RemotePackage {
  std::string Name;
  std::string DiskQuota;
  std::string Bandwidth;
  std::string MaxDomain;
  std::string MaxFTP;
  std::string MaxPOP;
  std::string MaxSQL;
};

// Params are request parameters, name to values; they are encoded with names in order.
using Params = std::map<std::string, std::vector<std::string>>;

inline constexpr int kDefaultPort = 2222;
inline constexpr size_t kMaxAnswerBytes = size_t{8} << 20;

// BackupStream is a downloaded backup; Close (or destruction) ends the download and, for
// a stream made by StreamBackup, deletes the remote file.
class BackupStream : public archive::ByteSource {
 public:
  ~BackupStream() override = default;
};

class DAClient {
 public:
  DAClient();
  ~DAClient();
  DAClient(const DAClient&) = delete;
  DAClient& operator=(const DAClient&) = delete;

  std::string Hostname;
  int Port = 0;  // 0: 2222
  std::string User;
  std::string LoginKey;                  // the password of Basic authentication
  std::string PinnedTLSFingerprint;      // empty: any certificate, its fingerprint is captured
  std::chrono::milliseconds Timeout{0};  // one API request; 0: 30 seconds

  base::Result<std::string> callRaw(const base::Context& ctx, std::string_view method, std::string_view path,
                                    const Params* params);
  base::Result<std::string> Probe(const base::Context& ctx);
  base::Result<std::string> ProbeScope(const base::Context& ctx);
  base::Result<std::vector<RemoteAccount>> ListUsers(const base::Context& ctx);
  base::Result<std::vector<RemotePackage>> ListPackages(const base::Context& ctx);
  base::Result<void> CreateBackupForUser(const base::Context& ctx, std::string_view backupType,
                                         std::string_view user);
  base::Result<std::string> WaitForBackup(const base::Context& ctx, std::string_view owner,
                                          std::string_view user, std::chrono::milliseconds poll);
  base::Result<std::vector<std::string>> listDir(const base::Context& ctx, std::string_view dir);
  base::Result<std::unique_ptr<BackupStream>> DownloadBackup(const base::Context& ctx,
                                                             std::string_view remotePath);
  base::Result<void> DeleteBackup(const base::Context& ctx, std::string_view remotePath);
  base::Result<std::unique_ptr<BackupStream>> StreamBackup(const base::Context& ctx, std::string_view scope,
                                                           std::string_view creator, std::string_view user,
                                                           std::chrono::milliseconds poll);

  std::string CapturedTLSFingerprint() const { return captured_; }

 private:
  std::string BaseURL() const;
  std::string BasicAuth() const;

  std::string captured_;  // written by every request's handshake
};

// sha256Hex is the fingerprint form: 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view bytes);

// QueryEscape and ParseQuery are the URL-encoded forms of requests and answers.
std::string QueryEscape(std::string_view s);
std::string PathEscape(std::string_view s);
std::string EncodeParams(const Params& params);
base::Result<Params> ParseQuery(std::string_view text);

}  // namespace vestrion::dasrc
