// The JSON bodies of the file manager's and the SSH key routes (web/api_records.cpp lists
// them for the web UI). Their answers are the agent's records as they come.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/json.h"

namespace vestrion::httpapi {

// Describes the request bodies for writing, creating, moving, copying, deleting, packing and
// unpacking files, and for adding and changing SSH keys. Each record lists its JSON keys in
// JsonFields, and no record checks its own values, so paths and modes have to be checked by
// whoever uses them. The records are independent of each other and share no state.
struct WriteContentBody {
  std::string Path;
  // Base64 takes four characters for three bytes, so 3000 bytes become 4000 in the body.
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
  // A plain JSON number, so octal 0755 is sent as 493.
  uint32_t Mode = 0;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("path", &MkdirBody::Path),
                              Field("mode", &MkdirBody::Mode, base::json::kOmitEmpty));
  }
};

struct RenameBody {
  std::string OldPath;
  // A path like the old one, not a bare file name.
  std::string NewPath;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("old_path", &RenameBody::OldPath),
                              Field("new_path", &RenameBody::NewPath));
  }
};

struct CopyBody {
  std::vector<std::string> Sources;
  // One directory for all sources, whereas ZipBody's Dest names the archive itself.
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
  uint32_t Mode = 0;

  static constexpr auto JsonFields() {
    using base::json::Field;
    // Without kOmitEmpty, unlike the bodies above: 0 is a real mode here, one that takes all
    // permissions away, and has to be written.
    return base::json::Fields(Field("path", &ChmodBody::Path), Field("mode", &ChmodBody::Mode));
  }
};

struct ZipBody {
  std::vector<std::string> Sources;
  std::string Dest;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("sources", &ZipBody::Sources), Field("dest", &ZipBody::Dest));
  }
};

struct ExtractBody {
  std::string Archive;
  // Receives the archive's contents, so it is a directory and not a file name.
  std::string DestDir;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("archive", &ExtractBody::Archive),
                              Field("dest_dir", &ExtractBody::DestDir));
  }
};

struct CreateSSHKeyBody {
  std::string Label;
  // The public half only; the private key stays with its owner.
  std::string PublicKey;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("label", &CreateSSHKeyBody::Label),
                              Field("public_key", &CreateSSHKeyBody::PublicKey));
  }
};

struct PatchSSHKeyBody {
  std::optional<bool> Revoked;  // absent or null: nothing to change

  static constexpr auto JsonFields() {
    return base::json::Fields(
        base::json::Field("revoked", &PatchSSHKeyBody::Revoked, base::json::kOmitEmpty));
  }
};

}  // namespace vestrion::httpapi
