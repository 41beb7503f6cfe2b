// The JSON bodies of the SSH key routes; their other answers are the stored keys and the
// agent's records as they come.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/json.h"
#include "pkg/rpc/messages.h"
#include "pkg/tsgen/tsgen.h"
#include "pkg/types/types.h"

namespace vestrion::api::sshkeys {

struct CreateSSHKeyBody {
  std::string Label;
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

// UIRecords lists the records above that the web UI reads or sends, under its names for them.
inline void UIRecords(tsgen::Module& m) {
  m.Interface<types::SSHKey>("SSHKey")
      .Interface<CreateSSHKeyBody>("CreateSSHKeyBody")
      .Interface<PatchSSHKeyBody>("PatchSSHKeyBody")
      .Interface<rpc::SSHStatusResp>("SSHStatus")
      .Interface<rpc::InstallSSHJailResp>("InstallSSHJailResult");
}

}  // namespace vestrion::api::sshkeys
