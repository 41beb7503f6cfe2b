// The JSON bodies of the file manager's and the SSH key routes (web/api_records.cpp lists
// them for the web UI). Their answers are the agent's records as they come.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/json.h"

namespace vestrion::httpapi {

struct writeContentBody {
  std::string Path;
  std::vector<uint8_t> Content;  // base64 in JSON
  uint32_t Mode = 0;             // 0: the agent's default

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("path", &writeContentBody::Path),
                              Field("content", &writeContentBody::Content),
                              Field("mode", &writeContentBody::Mode, base::json::kOmitEmpty));
  }
};

struct mkdirBody {
  std::string Path;
  uint32_t Mode = 0;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("path", &mkdirBody::Path),
                              Field("mode", &mkdirBody::Mode, base::json::kOmitEmpty));
  }
};

struct renameBody {
  std::string OldPath;
  std::string NewPath;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("old_path", &renameBody::OldPath),
                              Field("new_path", &renameBody::NewPath));
  }
};

struct copyBody {
  std::vector<std::string> Sources;
  std::string DestDir;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("sources", &copyBody::Sources), Field("dest_dir", &copyBody::DestDir));
  }
};

struct deleteBody {
  std::vector<std::string> Paths;

  static constexpr auto JsonFields() {
    return base::json::Fields(base::json::Field("paths", &deleteBody::Paths));
  }
};

struct chmodBody {
  std::string Path;
  uint32_t Mode = 0;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("path", &chmodBody::Path), Field("mode", &chmodBody::Mode));
  }
};

struct zipBody {
  std::vector<std::string> Sources;
  std::string Dest;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("sources", &zipBody::Sources), Field("dest", &zipBody::Dest));
  }
};

struct extractBody {
  std::string Archive;
  std::string DestDir;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("archive", &extractBody::Archive),
                              Field("dest_dir", &extractBody::DestDir));
  }
};

struct createSSHKeyBody {
  std::string Label;
  std::string PublicKey;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("label", &createSSHKeyBody::Label),
                              Field("public_key", &createSSHKeyBody::PublicKey));
  }
};

struct patchSSHKeyBody {
  std::optional<bool> Revoked;  // absent or null: nothing to change

  static constexpr auto JsonFields() {
    return base::json::Fields(
        base::json::Field("revoked", &patchSSHKeyBody::Revoked, base::json::kOmitEmpty));
  }
};

}  // namespace vestrion::httpapi
