// Request and response records of the agent methods for accounts, SSH, files and the agent's clock.
// Each method X has XReq (the envelope's "params") and XResp (its "result").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/base/json.h"
#include "pkg/types/types.h"

namespace vestrion::rpc {

// FSEntry: one directory entry of the file methods.
struct FSEntry {
  std::string Name;
  std::string Path;
  bool IsDir = false;
  int64_t Size = 0;
  uint32_t Mode = 0;
  int64_t Modified = 0;
  bool IsSymlink = false;

  friend bool operator==(const FSEntry&, const FSEntry&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("name", &FSEntry::Name), Field("path", &FSEntry::Path),
                              Field("is_dir", &FSEntry::IsDir), Field("size", &FSEntry::Size),
                              Field("mode", &FSEntry::Mode), Field("modified", &FSEntry::Modified),
                              Field("is_symlink", &FSEntry::IsSymlink, base::json::kOmitEmpty));
  }
};

// CreateAccount: provisions a hosting account on the host.
struct CreateAccountReq {
  std::string Username;
  uint32_t UID = 0;
  types::Limits Limits;
  std::string Shell;

  friend bool operator==(const CreateAccountReq&, const CreateAccountReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("username", &CreateAccountReq::Username),
                              Field("uid", &CreateAccountReq::UID),
                              Field("limits", &CreateAccountReq::Limits),
                              Field("shell", &CreateAccountReq::Shell, base::json::kOmitEmpty));
  }
};

struct CreateAccountResp {
  uint32_t UID = 0;
  std::string HomeDir;
  std::string SliceUnit;
  std::string CagedUnit;

  friend bool operator==(const CreateAccountResp&, const CreateAccountResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("uid", &CreateAccountResp::UID),
                              Field("home_dir", &CreateAccountResp::HomeDir),
                              Field("slice_unit", &CreateAccountResp::SliceUnit),
                              Field("caged_unit", &CreateAccountResp::CagedUnit));
  }
};

// DeleteAccount: removes what CreateAccount set up. Username names the account's user: only a
// user of that name holding the uid is removed; a uid held under another name is left alone
// with everything named after it. Without it, only a user the panel made for the uid goes.
struct DeleteAccountReq {
  uint32_t UID = 0;
  bool Purge = false;
  std::string Username;

  friend bool operator==(const DeleteAccountReq&, const DeleteAccountReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("uid", &DeleteAccountReq::UID), Field("purge", &DeleteAccountReq::Purge),
                              Field("username", &DeleteAccountReq::Username, base::json::kOmitEmpty));
  }
};

struct DeleteAccountResp {
  friend bool operator==(const DeleteAccountResp&, const DeleteAccountResp&) = default;
  static constexpr auto JsonFields() { return base::json::Fields(); }
};

// SetLimits: re-applies an account's limits to its slice and its quota.
struct SetLimitsReq {
  uint32_t UID = 0;
  types::Limits Limits;

  friend bool operator==(const SetLimitsReq&, const SetLimitsReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("uid", &SetLimitsReq::UID), Field("limits", &SetLimitsReq::Limits));
  }
};

struct SetLimitsResp {
  friend bool operator==(const SetLimitsResp&, const SetLimitsResp&) = default;
  static constexpr auto JsonFields() { return base::json::Fields(); }
};

// QuotaStatus: reads the account's project quota usage and hard limits.
struct QuotaStatusReq {
  uint32_t UID = 0;

  friend bool operator==(const QuotaStatusReq&, const QuotaStatusReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("uid", &QuotaStatusReq::UID));
  }
};

struct QuotaStatusResp {
  int64_t BlocksUsed = 0;
  int64_t BlocksHard = 0;
  int64_t InodesUsed = 0;
  int64_t InodesHard = 0;

  friend bool operator==(const QuotaStatusResp&, const QuotaStatusResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("blocks_used", &QuotaStatusResp::BlocksUsed),
                              Field("blocks_hard", &QuotaStatusResp::BlocksHard),
                              Field("inodes_used", &QuotaStatusResp::InodesUsed),
                              Field("inodes_hard", &QuotaStatusResp::InodesHard));
  }
};

// HostQuotaInspect: inspects how "/home" is mounted and whether project quotas can be enforced on it.
struct HostQuotaInspectReq {
  friend bool operator==(const HostQuotaInspectReq&, const HostQuotaInspectReq&) = default;
  static constexpr auto JsonFields() { return base::json::Fields(); }
};

struct HostQuotaInspectResp {
  bool PQuotaActive = false;
  std::string FSType;
  std::string MountSource;
  bool IsSeparateMount = false;
  bool LoopBacked = false;
  std::vector<uint32_t> UntaggedUIDs;  // null when empty, as its readers expect
  std::string Hint;

  friend bool operator==(const HostQuotaInspectResp&, const HostQuotaInspectResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(
        Field("pquota_active", &HostQuotaInspectResp::PQuotaActive),
        Field("fstype", &HostQuotaInspectResp::FSType),
        Field("mount_source", &HostQuotaInspectResp::MountSource),
        Field("is_separate_mount", &HostQuotaInspectResp::IsSeparateMount),
        Field("loop_backed", &HostQuotaInspectResp::LoopBacked),
        Field("untagged_uids", &HostQuotaInspectResp::UntaggedUIDs, base::json::kNullWhenEmpty),
        Field("hint", &HostQuotaInspectResp::Hint));
  }
};

// CageStatus: reports the health of an account's cage.
struct CageStatusReq {
  uint32_t UID = 0;

  friend bool operator==(const CageStatusReq&, const CageStatusReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("uid", &CageStatusReq::UID));
  }
};

struct CageStatusResp {
  bool SkeletonOK = false;
  bool PasswdOK = false;
  bool SliceActive = false;
  bool CagedActive = false;
  bool QuotaApplied = false;

  friend bool operator==(const CageStatusResp&, const CageStatusResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("skeleton_ok", &CageStatusResp::SkeletonOK),
                              Field("passwd_ok", &CageStatusResp::PasswdOK),
                              Field("slice_active", &CageStatusResp::SliceActive),
                              Field("caged_active", &CageStatusResp::CagedActive),
                              Field("quota_applied", &CageStatusResp::QuotaApplied));
  }
};

// WipeAccountHome: deletes every entry inside an account's home directory and keeps the directory itself
// (used before a restore replaces the home).
struct WipeAccountHomeReq {
  uint32_t UID = 0;

  friend bool operator==(const WipeAccountHomeReq&, const WipeAccountHomeReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("uid", &WipeAccountHomeReq::UID));
  }
};

struct WipeAccountHomeResp {
  std::string HomeDir;
  int64_t Removed = 0;

  friend bool operator==(const WipeAccountHomeResp&, const WipeAccountHomeResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("home_dir", &WipeAccountHomeResp::HomeDir),
                              Field("removed", &WipeAccountHomeResp::Removed));
  }
};

struct PingResp {
  std::string ServerTime;

  friend bool operator==(const PingResp&, const PingResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("server_time", &PingResp::ServerTime));
  }
};

// SetAuthorizedKeys: replaces ".ssh/authorized_keys" in the account's home (directory ".ssh" mode 0700, file
// mode 0600, written atomically as the account's uid).
struct SetAuthorizedKeysReq {
  uint32_t UID = 0;
  std::string Body;

  friend bool operator==(const SetAuthorizedKeysReq&, const SetAuthorizedKeysReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("uid", &SetAuthorizedKeysReq::UID),
                              Field("body", &SetAuthorizedKeysReq::Body));
  }
};

struct SetAuthorizedKeysResp {
  int64_t Bytes = 0;

  friend bool operator==(const SetAuthorizedKeysResp&, const SetAuthorizedKeysResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("bytes", &SetAuthorizedKeysResp::Bytes));
  }
};

// InstallSSHJail: installs or refreshes the SSH drop-in and the jail wrapper; idempotent.
struct InstallSSHJailReq {
  friend bool operator==(const InstallSSHJailReq&, const InstallSSHJailReq&) = default;
  static constexpr auto JsonFields() { return base::json::Fields(); }
};

struct InstallSSHJailResp {
  bool AlreadyInstalled = false;
  std::string SnippetPath;
  std::string WrapperPath;

  friend bool operator==(const InstallSSHJailResp&, const InstallSSHJailResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("already_installed", &InstallSSHJailResp::AlreadyInstalled),
                              Field("snippet_path", &InstallSSHJailResp::SnippetPath),
                              Field("wrapper_path", &InstallSSHJailResp::WrapperPath));
  }
};

// SSHStatus: reports whether the SSH jail is installed and sshd runs.
struct SSHStatusReq {
  friend bool operator==(const SSHStatusReq&, const SSHStatusReq&) = default;
  static constexpr auto JsonFields() { return base::json::Fields(); }
};

struct SSHStatusResp {
  bool Installed = false;
  bool SnippetPresent = false;
  bool WrapperPresent = false;
  bool SSHDActive = false;

  friend bool operator==(const SSHStatusResp&, const SSHStatusResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("installed", &SSHStatusResp::Installed),
                              Field("snippet_present", &SSHStatusResp::SnippetPresent),
                              Field("wrapper_present", &SSHStatusResp::WrapperPresent),
                              Field("sshd_active", &SSHStatusResp::SSHDActive));
  }
};

// FSList: lists a directory.
struct FSListReq {
  uint32_t UID = 0;
  std::string Path;

  friend bool operator==(const FSListReq&, const FSListReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("uid", &FSListReq::UID), Field("path", &FSListReq::Path));
  }
};

struct FSListResp {
  std::string Path;
  std::vector<FSEntry> Entries;

  friend bool operator==(const FSListResp&, const FSListResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("path", &FSListResp::Path), Field("entries", &FSListResp::Entries));
  }
};

// FSStat: describes one file or directory.
struct FSStatReq {
  uint32_t UID = 0;
  std::string Path;

  friend bool operator==(const FSStatReq&, const FSStatReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("uid", &FSStatReq::UID), Field("path", &FSStatReq::Path));
  }
};

struct FSStatResp {
  FSEntry Entry;

  friend bool operator==(const FSStatResp&, const FSStatResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("entry", &FSStatResp::Entry));
  }
};

// FSRead: reads a file for the editor, at most 2097152 bytes (2 MiB) from its start.
struct FSReadReq {
  uint32_t UID = 0;
  std::string Path;

  friend bool operator==(const FSReadReq&, const FSReadReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("uid", &FSReadReq::UID), Field("path", &FSReadReq::Path));
  }
};

struct FSReadResp {
  std::vector<uint8_t> Content;
  int64_t Size = 0;
  uint32_t Mode = 0;
  int64_t Modified = 0;
  bool Truncated = false;

  friend bool operator==(const FSReadResp&, const FSReadResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("content", &FSReadResp::Content), Field("size", &FSReadResp::Size),
                              Field("mode", &FSReadResp::Mode), Field("modified", &FSReadResp::Modified),
                              Field("truncated", &FSReadResp::Truncated, base::json::kOmitEmpty));
  }
};

// FSWrite: writes a whole file atomically (temporary file beside it, then rename).
struct FSWriteReq {
  uint32_t UID = 0;
  std::string Path;
  std::vector<uint8_t> Content;
  uint32_t Mode = 0;

  friend bool operator==(const FSWriteReq&, const FSWriteReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("uid", &FSWriteReq::UID), Field("path", &FSWriteReq::Path),
                              Field("content", &FSWriteReq::Content),
                              Field("mode", &FSWriteReq::Mode, base::json::kOmitEmpty));
  }
};

struct FSWriteResp {
  int64_t Size = 0;

  friend bool operator==(const FSWriteResp&, const FSWriteResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("size", &FSWriteResp::Size));
  }
};

// FSMkdir: creates a directory and any missing parents; directories that exist already are no error.
struct FSMkdirReq {
  uint32_t UID = 0;
  std::string Path;
  uint32_t Mode = 0;

  friend bool operator==(const FSMkdirReq&, const FSMkdirReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("uid", &FSMkdirReq::UID), Field("path", &FSMkdirReq::Path),
                              Field("mode", &FSMkdirReq::Mode, base::json::kOmitEmpty));
  }
};

struct FSMkdirResp {
  friend bool operator==(const FSMkdirResp&, const FSMkdirResp&) = default;
  static constexpr auto JsonFields() { return base::json::Fields(); }
};

// FSRename: renames or moves one entry inside the home.
struct FSRenameReq {
  uint32_t UID = 0;
  std::string OldPath;
  std::string NewPath;

  friend bool operator==(const FSRenameReq&, const FSRenameReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("uid", &FSRenameReq::UID), Field("old_path", &FSRenameReq::OldPath),
                              Field("new_path", &FSRenameReq::NewPath));
  }
};

struct FSRenameResp {
  friend bool operator==(const FSRenameResp&, const FSRenameResp&) = default;
  static constexpr auto JsonFields() { return base::json::Fields(); }
};

// FSDelete: deletes entries, directories with everything below them.
struct FSDeleteReq {
  uint32_t UID = 0;
  std::vector<std::string> Paths;

  friend bool operator==(const FSDeleteReq&, const FSDeleteReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("uid", &FSDeleteReq::UID), Field("paths", &FSDeleteReq::Paths));
  }
};

struct FSDeleteResp {
  int64_t Removed = 0;
  int64_t Failed = 0;

  friend bool operator==(const FSDeleteResp&, const FSDeleteResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("removed", &FSDeleteResp::Removed),
                              Field("failed", &FSDeleteResp::Failed));
  }
};

// FSCopy: copies entries into a directory, which is created first (mode 0755); each source lands under its
// base name; directories are copied recursively, symbolic links are skipped.
struct FSCopyReq {
  uint32_t UID = 0;
  std::vector<std::string> Sources;
  std::string DestDir;

  friend bool operator==(const FSCopyReq&, const FSCopyReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("uid", &FSCopyReq::UID), Field("sources", &FSCopyReq::Sources),
                              Field("dest_dir", &FSCopyReq::DestDir));
  }
};

struct FSCopyResp {
  int64_t Copied = 0;
  int64_t Failed = 0;

  friend bool operator==(const FSCopyResp&, const FSCopyResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("copied", &FSCopyResp::Copied), Field("failed", &FSCopyResp::Failed));
  }
};

// FSChmod: sets the permission bits of one entry.
struct FSChmodReq {
  uint32_t UID = 0;
  std::string Path;
  uint32_t Mode = 0;

  friend bool operator==(const FSChmodReq&, const FSChmodReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("uid", &FSChmodReq::UID), Field("path", &FSChmodReq::Path),
                              Field("mode", &FSChmodReq::Mode));
  }
};

struct FSChmodResp {
  friend bool operator==(const FSChmodResp&, const FSChmodResp&) = default;
  static constexpr auto JsonFields() { return base::json::Fields(); }
};

// FSDiskUsage: adds up the apparent sizes below a path.
struct FSDiskUsageReq {
  uint32_t UID = 0;
  std::string Path;

  friend bool operator==(const FSDiskUsageReq&, const FSDiskUsageReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("uid", &FSDiskUsageReq::UID), Field("path", &FSDiskUsageReq::Path));
  }
};

struct FSDiskUsageResp {
  int64_t Bytes = 0;
  int64_t Entries = 0;

  friend bool operator==(const FSDiskUsageResp&, const FSDiskUsageResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("bytes", &FSDiskUsageResp::Bytes),
                              Field("entries", &FSDiskUsageResp::Entries));
  }
};

// FSUploadStart: opens an upload: creates, exclusively, a temporary file named after the target with
// ".uploading." and 16 lower-case hexadecimal characters appended (".uploading." and the characters
// alone where that name would pass 255 bytes), and answers an upload id; the agent forgets uploads
// that are older than 30 minutes, and refuses a start beyond its bound of open uploads per account
// and per host with a text that begins "fs.upload_start: too many uploads in progress".
struct FSUploadStartReq {
  uint32_t UID = 0;
  std::string Path;
  int64_t Size = 0;
  uint32_t Mode = 0;
  bool Overwrite = false;

  friend bool operator==(const FSUploadStartReq&, const FSUploadStartReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("uid", &FSUploadStartReq::UID), Field("path", &FSUploadStartReq::Path),
                              Field("size", &FSUploadStartReq::Size, base::json::kOmitEmpty),
                              Field("mode", &FSUploadStartReq::Mode, base::json::kOmitEmpty),
                              Field("overwrite", &FSUploadStartReq::Overwrite, base::json::kOmitEmpty));
  }
};

struct FSUploadStartResp {
  std::string UploadID;

  friend bool operator==(const FSUploadStartResp&, const FSUploadStartResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("upload_id", &FSUploadStartResp::UploadID));
  }
};

// FSUploadChunk: appends one chunk to an open upload.
struct FSUploadChunkReq {
  std::string UploadID;
  int64_t Offset = 0;
  std::vector<uint8_t> Content;

  friend bool operator==(const FSUploadChunkReq&, const FSUploadChunkReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("upload_id", &FSUploadChunkReq::UploadID),
                              Field("offset", &FSUploadChunkReq::Offset),
                              Field("content", &FSUploadChunkReq::Content));
  }
};

struct FSUploadChunkResp {
  int64_t Size = 0;

  friend bool operator==(const FSUploadChunkResp&, const FSUploadChunkResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("size", &FSUploadChunkResp::Size));
  }
};

// FSUploadFinish: closes an upload. With abort set, the upload is dropped instead and its
// temporary file removed: the target is left as it was.
struct FSUploadFinishReq {
  std::string UploadID;
  bool Abort = false;

  friend bool operator==(const FSUploadFinishReq&, const FSUploadFinishReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("upload_id", &FSUploadFinishReq::UploadID),
                              Field("abort", &FSUploadFinishReq::Abort, base::json::kOmitEmpty));
  }
};

struct FSUploadFinishResp {
  int64_t Size = 0;

  friend bool operator==(const FSUploadFinishResp&, const FSUploadFinishResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("size", &FSUploadFinishResp::Size));
  }
};

// FSDownloadRead: reads one piece of a file for a download.
struct FSDownloadReadReq {
  uint32_t UID = 0;
  std::string Path;
  int64_t Offset = 0;
  int64_t Length = 0;

  friend bool operator==(const FSDownloadReadReq&, const FSDownloadReadReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("uid", &FSDownloadReadReq::UID), Field("path", &FSDownloadReadReq::Path),
                              Field("offset", &FSDownloadReadReq::Offset),
                              Field("length", &FSDownloadReadReq::Length));
  }
};

struct FSDownloadReadResp {
  std::vector<uint8_t> Content;
  bool Eof = false;  // "eof" (EOF is a macro of the C library)
  int64_t Size = 0;

  friend bool operator==(const FSDownloadReadResp&, const FSDownloadReadResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("content", &FSDownloadReadResp::Content),
                              Field("eof", &FSDownloadReadResp::Eof),
                              Field("size", &FSDownloadReadResp::Size));
  }
};

// FSZip: packs entries into a new zip file inside the home; an existing dest is replaced, and a source equal
// to dest is skipped.
struct FSZipReq {
  uint32_t UID = 0;
  std::vector<std::string> Sources;
  std::string Dest;

  friend bool operator==(const FSZipReq&, const FSZipReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("uid", &FSZipReq::UID), Field("sources", &FSZipReq::Sources),
                              Field("dest", &FSZipReq::Dest));
  }
};

struct FSZipResp {
  int64_t Size = 0;
  int64_t Entries = 0;

  friend bool operator==(const FSZipResp&, const FSZipResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("size", &FSZipResp::Size), Field("entries", &FSZipResp::Entries));
  }
};

// FSExtract: unpacks a zip file inside the home, with caps on the number of entries, the size of each entry
// and the total size.
struct FSExtractReq {
  uint32_t UID = 0;
  std::string Archive;
  std::string DestDir;

  friend bool operator==(const FSExtractReq&, const FSExtractReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("uid", &FSExtractReq::UID), Field("archive", &FSExtractReq::Archive),
                              Field("dest_dir", &FSExtractReq::DestDir));
  }
};

struct FSExtractResp {
  int64_t Entries = 0;
  int64_t Bytes = 0;

  friend bool operator==(const FSExtractResp&, const FSExtractResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("entries", &FSExtractResp::Entries),
                              Field("bytes", &FSExtractResp::Bytes));
  }
};

// FSZipEntries: the first path element of the entries of a zip file inside the home, each once and sorted:
// what an extraction would put into its folder. At most max_names (0: 1000) are answered; truncated says
// that there are more.
struct FSZipEntriesReq {
  uint32_t UID = 0;
  std::string Archive;
  int64_t MaxNames = 0;

  friend bool operator==(const FSZipEntriesReq&, const FSZipEntriesReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("uid", &FSZipEntriesReq::UID),
                              Field("archive", &FSZipEntriesReq::Archive),
                              Field("max_names", &FSZipEntriesReq::MaxNames, base::json::kOmitEmpty));
  }
};

struct FSZipEntriesResp {
  std::vector<std::string> Names;
  bool Truncated = false;

  friend bool operator==(const FSZipEntriesResp&, const FSZipEntriesResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("names", &FSZipEntriesResp::Names),
                              Field("truncated", &FSZipEntriesResp::Truncated));
  }
};
}  // namespace vestrion::rpc

// Every record of this header; their codecs are compiled once, in messages_account_json.cpp.
#define VESTRION_RPC_ACCOUNT_RECORDS(X)   \
  X(vestrion::rpc::FSEntry)               \
  X(vestrion::rpc::CreateAccountReq)      \
  X(vestrion::rpc::CreateAccountResp)     \
  X(vestrion::rpc::DeleteAccountReq)      \
  X(vestrion::rpc::DeleteAccountResp)     \
  X(vestrion::rpc::SetLimitsReq)          \
  X(vestrion::rpc::SetLimitsResp)         \
  X(vestrion::rpc::QuotaStatusReq)        \
  X(vestrion::rpc::QuotaStatusResp)       \
  X(vestrion::rpc::HostQuotaInspectReq)   \
  X(vestrion::rpc::HostQuotaInspectResp)  \
  X(vestrion::rpc::CageStatusReq)         \
  X(vestrion::rpc::CageStatusResp)        \
  X(vestrion::rpc::WipeAccountHomeReq)    \
  X(vestrion::rpc::WipeAccountHomeResp)   \
  X(vestrion::rpc::PingResp)              \
  X(vestrion::rpc::SetAuthorizedKeysReq)  \
  X(vestrion::rpc::SetAuthorizedKeysResp) \
  X(vestrion::rpc::InstallSSHJailReq)     \
  X(vestrion::rpc::InstallSSHJailResp)    \
  X(vestrion::rpc::SSHStatusReq)          \
  X(vestrion::rpc::SSHStatusResp)         \
  X(vestrion::rpc::FSListReq)             \
  X(vestrion::rpc::FSListResp)            \
  X(vestrion::rpc::FSStatReq)             \
  X(vestrion::rpc::FSStatResp)            \
  X(vestrion::rpc::FSReadReq)             \
  X(vestrion::rpc::FSReadResp)            \
  X(vestrion::rpc::FSWriteReq)            \
  X(vestrion::rpc::FSWriteResp)           \
  X(vestrion::rpc::FSMkdirReq)            \
  X(vestrion::rpc::FSMkdirResp)           \
  X(vestrion::rpc::FSRenameReq)           \
  X(vestrion::rpc::FSRenameResp)          \
  X(vestrion::rpc::FSDeleteReq)           \
  X(vestrion::rpc::FSDeleteResp)          \
  X(vestrion::rpc::FSCopyReq)             \
  X(vestrion::rpc::FSCopyResp)            \
  X(vestrion::rpc::FSChmodReq)            \
  X(vestrion::rpc::FSChmodResp)           \
  X(vestrion::rpc::FSDiskUsageReq)        \
  X(vestrion::rpc::FSDiskUsageResp)       \
  X(vestrion::rpc::FSUploadStartReq)      \
  X(vestrion::rpc::FSUploadStartResp)     \
  X(vestrion::rpc::FSUploadChunkReq)      \
  X(vestrion::rpc::FSUploadChunkResp)     \
  X(vestrion::rpc::FSUploadFinishReq)     \
  X(vestrion::rpc::FSUploadFinishResp)    \
  X(vestrion::rpc::FSDownloadReadReq)     \
  X(vestrion::rpc::FSDownloadReadResp)    \
  X(vestrion::rpc::FSZipReq)              \
  X(vestrion::rpc::FSZipResp)             \
  X(vestrion::rpc::FSExtractReq)          \
  X(vestrion::rpc::FSExtractResp)         \
  X(vestrion::rpc::FSZipEntriesReq)       \
  X(vestrion::rpc::FSZipEntriesResp)
VESTRION_RPC_ACCOUNT_RECORDS(VESTRION_JSON_EXTERN)
