// The JSON bodies of the file manager's routes. Their answers are the agent's records as they
// come.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/json.h"
#include "pkg/rpc/messages.h"
#include "pkg/tsgen/tsgen.h"

namespace vestrion::api::files {

// Each struct pairs its members with JSON keys in a constexpr JsonFields(), so one table ties the
// C++ names to the wire names. A handler decodes the request into the struct and then checks it:
// FilesZip and FilesExtract pass every path through ValidatePath before the agent sees it. The
// structs themselves check nothing. UIRecords passes the same types, with the agent's answers, to
// the tsgen module.
struct WriteContentBody {
  std::string Path;
  // Base64 turns 3 bytes into 4 characters, so 3 MiB of content is 4 MiB of JSON, held whole; the
  // upload route takes raw bytes in units instead.
  std::vector<uint8_t> Content;  // base64 in JSON
  uint32_t Mode = 0;             // 0: the agent's default

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("path", &WriteContentBody::Path),
                              Field("content", &WriteContentBody::Content),
                              Field("mode", &WriteContentBody::Mode, base::json::kOmitEmpty));
  }
};

struct MkdirBody {
  std::string Path;
  uint32_t Mode = 0;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("path", &MkdirBody::Path),
                              Field("mode", &MkdirBody::Mode, base::json::kOmitEmpty));
  }
};

struct RenameBody {
  std::string OldPath;
  std::string NewPath;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("old_path", &RenameBody::OldPath),
                              Field("new_path", &RenameBody::NewPath));
  }
};

struct CopyBody {
  std::vector<std::string> Sources;
  std::string DestDir;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("sources", &CopyBody::Sources), Field("dest_dir", &CopyBody::DestDir));
  }
};

struct DeleteBody {
  std::vector<std::string> Paths;

  static constexpr auto JsonFields() {
    return base::json::Fields(base::json::Field("paths", &DeleteBody::Paths));
  }
};

struct ChmodBody {
  std::string Path;
  // JSON numbers are decimal, so permissions 0755 travel as 493 (7*64 + 5*8 + 5).
  uint32_t Mode = 0;

  static constexpr auto JsonFields() {
    using base::json::Field;
    // Mode has no kOmitEmpty here, unlike in MkdirBody: 0 is a mode one can ask for, so it is
    // written out.
    return base::json::Fields(Field("path", &ChmodBody::Path), Field("mode", &ChmodBody::Mode));
  }
};

struct ZipBody {
  // FilesZip answers 400 when this is empty, and the first path that fails validation ends the
  // request before anything is packed.
  std::vector<std::string> Sources;
  std::string Dest;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("sources", &ZipBody::Sources), Field("dest", &ZipBody::Dest));
  }
};

struct ExtractBody {
  // Validated before DestDir, so when both are bad the answer is about the archive; the audit
  // entry names this path too.
  std::string Archive;
  std::string DestDir;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("archive", &ExtractBody::Archive),
                              Field("dest_dir", &ExtractBody::DestDir));
  }
};

// UIRecords lists the records above that the web UI reads or sends, under its names for them.
inline void UIRecords(tsgen::Module& m) {
  // The string is the name the UI gets and may differ from the C++ one, as DeleteBody becomes
  // DeleteFilesBody.
  m.Interface<rpc::FSEntry>("FSEntry")
      .Interface<rpc::FSListResp>("FSListing")
      .Interface<rpc::FSStatResp>("FSStat")
      .Interface<rpc::FSReadResp>("FSContent")
      .Interface<rpc::FSWriteResp>("FSWriteResult")
      .Interface<rpc::FSCopyResp>("FSCopyResult")
      .Interface<rpc::FSDeleteResp>("FSDeleteResult")
      .Interface<rpc::FSDiskUsageResp>("FSDiskUsage")
      .Interface<rpc::FSUploadFinishResp>("FSUploadResult")
      .Interface<rpc::FSZipResp>("FSZipResult")
      .Interface<rpc::FSExtractResp>("FSExtractResult")
      .Interface<rpc::FSZipEntriesResp>("FSZipEntries")
      .Interface<WriteContentBody>("WriteContentBody")
      .Interface<MkdirBody>("MkdirBody")
      .Interface<RenameBody>("RenameBody")
      .Interface<CopyBody>("CopyBody")
      .Interface<DeleteBody>("DeleteFilesBody")
      .Interface<ChmodBody>("ChmodBody")
      .Interface<ZipBody>("ZipBody")
      .Interface<ExtractBody>("ExtractBody");
}

}  // namespace vestrion::api::files
