// Request and response records of the SSH handler group, the agent methods for the SSH jail and the
// accounts' authorized keys. Each method X has XReq (the envelope's "params") and XResp (its "result").
#pragma once

#include <cstdint>
#include <string>

#include "pkg/base/json.h"

namespace vestrion::rpc {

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

}  // namespace vestrion::rpc

// Every record of this header, in order; their codecs are compiled once, in messages_ssh_json.cpp.
#define VESTRION_RPC_SSH_RECORDS(X)       \
  X(vestrion::rpc::SetAuthorizedKeysReq)  \
  X(vestrion::rpc::SetAuthorizedKeysResp) \
  X(vestrion::rpc::InstallSSHJailReq)     \
  X(vestrion::rpc::InstallSSHJailResp)    \
  X(vestrion::rpc::SSHStatusReq)          \
  X(vestrion::rpc::SSHStatusResp)
VESTRION_RPC_SSH_RECORDS(VESTRION_JSON_EXTERN)
