// Request and response records of the Roundcube handler group, the agent methods for the Roundcube
// webmail. Each method X has XReq (the envelope's "params") and XResp (its "result").
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/json.h"

namespace vestrion::rpc {

// kWebmailSignOnSocket is where the host's web server serves the webmail to the panel's sign-on
// alone: a socket in a directory only root and the panel's group enter, so that the sign-on
// never goes by a host name, which a site could hold.
inline constexpr std::string_view kWebmailSignOnSocket = "/var/lib/vestrion/webmail-signon/nginx.sock";

// InstallRoundcube: installs the Roundcube webmail with its nginx location snippet and its Dovecot master
// user; idempotent.
struct InstallRoundcubeReq {
  std::string ServerHostname;

  friend bool operator==(const InstallRoundcubeReq&, const InstallRoundcubeReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("server_hostname", &InstallRoundcubeReq::ServerHostname));
  }
};

struct InstallRoundcubeResp {
  std::string URL;
  bool Installed = false;

  friend bool operator==(const InstallRoundcubeResp&, const InstallRoundcubeResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("url", &InstallRoundcubeResp::URL),
                              Field("installed", &InstallRoundcubeResp::Installed));
  }
};

// RoundcubeStatus: reports whether the Roundcube package is installed.
struct RoundcubeStatusReq {
  friend bool operator==(const RoundcubeStatusReq&, const RoundcubeStatusReq&) = default;
  static constexpr auto JsonFields() { return base::json::Fields(); }
};

struct RoundcubeStatusResp {
  bool Installed = false;
  std::string URL;

  friend bool operator==(const RoundcubeStatusResp&, const RoundcubeStatusResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("installed", &RoundcubeStatusResp::Installed),
                              Field("url", &RoundcubeStatusResp::URL, base::json::kOmitEmpty));
  }
};

// RoundcubeMasterPass: answers the password of the Dovecot master user through which the panel signs users
// into webmail.
struct RoundcubeMasterPassReq {
  friend bool operator==(const RoundcubeMasterPassReq&, const RoundcubeMasterPassReq&) = default;
  static constexpr auto JsonFields() { return base::json::Fields(); }
};

struct RoundcubeMasterPassResp {
  std::string Password;

  friend bool operator==(const RoundcubeMasterPassResp&, const RoundcubeMasterPassResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("password", &RoundcubeMasterPassResp::Password));
  }
};

}  // namespace vestrion::rpc

// Every record of this header, in order; their codecs are compiled once, in messages_roundcube_json.cpp.
#define VESTRION_RPC_ROUNDCUBE_RECORDS(X)  \
  X(vestrion::rpc::InstallRoundcubeReq)    \
  X(vestrion::rpc::InstallRoundcubeResp)   \
  X(vestrion::rpc::RoundcubeStatusReq)     \
  X(vestrion::rpc::RoundcubeStatusResp)    \
  X(vestrion::rpc::RoundcubeMasterPassReq) \
  X(vestrion::rpc::RoundcubeMasterPassResp)
VESTRION_RPC_ROUNDCUBE_RECORDS(VESTRION_JSON_EXTERN)
