// Request and response records of the Files handler group, the agent methods for the file manager's
// operations in an account's home. Each method X has XReq (the envelope's "params") and XResp (its
// "result").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/base/json.h"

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

// FSUploadChunk: appends one chunk to an open upload at Offset. A chunk that arrives ahead of
// its offset waits for the ones before it, as a sender with several on their way sends them.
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

// Every record of this header, in order; their codecs are compiled once, in messages_files_json.cpp.
#define VESTRION_RPC_FILES_RECORDS(X)  \
  X(vestrion::rpc::FSEntry)            \
  X(vestrion::rpc::FSListReq)          \
  X(vestrion::rpc::FSListResp)         \
  X(vestrion::rpc::FSStatReq)          \
  X(vestrion::rpc::FSStatResp)         \
  X(vestrion::rpc::FSReadReq)          \
  X(vestrion::rpc::FSReadResp)         \
  X(vestrion::rpc::FSWriteReq)         \
  X(vestrion::rpc::FSWriteResp)        \
  X(vestrion::rpc::FSMkdirReq)         \
  X(vestrion::rpc::FSMkdirResp)        \
  X(vestrion::rpc::FSRenameReq)        \
  X(vestrion::rpc::FSRenameResp)       \
  X(vestrion::rpc::FSDeleteReq)        \
  X(vestrion::rpc::FSDeleteResp)       \
  X(vestrion::rpc::FSCopyReq)          \
  X(vestrion::rpc::FSCopyResp)         \
  X(vestrion::rpc::FSChmodReq)         \
  X(vestrion::rpc::FSChmodResp)        \
  X(vestrion::rpc::FSDiskUsageReq)     \
  X(vestrion::rpc::FSDiskUsageResp)    \
  X(vestrion::rpc::FSUploadStartReq)   \
  X(vestrion::rpc::FSUploadStartResp)  \
  X(vestrion::rpc::FSUploadChunkReq)   \
  X(vestrion::rpc::FSUploadChunkResp)  \
  X(vestrion::rpc::FSUploadFinishReq)  \
  X(vestrion::rpc::FSUploadFinishResp) \
  X(vestrion::rpc::FSDownloadReadReq)  \
  X(vestrion::rpc::FSDownloadReadResp) \
  X(vestrion::rpc::FSZipReq)           \
  X(vestrion::rpc::FSZipResp)          \
  X(vestrion::rpc::FSExtractReq)       \
  X(vestrion::rpc::FSExtractResp)      \
  X(vestrion::rpc::FSZipEntriesReq)    \
  X(vestrion::rpc::FSZipEntriesResp)
VESTRION_RPC_FILES_RECORDS(VESTRION_JSON_EXTERN)
