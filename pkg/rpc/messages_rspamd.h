// Request and response records of the Rspamd handler group, the agent methods for the Rspamd filter and
// its maps. Each method X has XReq (the envelope's "params") and XResp (its "result").
#pragma once

#include <string>
#include <vector>

#include "pkg/base/json.h"

namespace vestrion::rpc {

// InstallRspamd: installs the spam filter, hooks it into Postfix as a mail filter on its socket
// ("unix:rspamd/milter.sock", in place of the "inet:127.0.0.1:11332" of earlier installs) and
// reloads Postfix and Dovecot (a failing reload is only logged).
struct InstallRspamdReq {
  friend bool operator==(const InstallRspamdReq&, const InstallRspamdReq&) = default;
  static constexpr auto JsonFields() { return base::json::Fields(); }
};

struct InstallRspamdResp {
  friend bool operator==(const InstallRspamdResp&, const InstallRspamdResp&) = default;
  static constexpr auto JsonFields() { return base::json::Fields(); }
};

// RspamdStatus: reports the spam filter's state.
struct RspamdStatusReq {
  friend bool operator==(const RspamdStatusReq&, const RspamdStatusReq&) = default;
  static constexpr auto JsonFields() { return base::json::Fields(); }
};

struct RspamdStatusResp {
  bool Installed = false;
  bool Active = false;

  friend bool operator==(const RspamdStatusResp&, const RspamdStatusResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("installed", &RspamdStatusResp::Installed),
                              Field("active", &RspamdStatusResp::Active));
  }
};

// RenderRspamdMaps: writes a domain's sender whitelist and blacklist as the map files "whitelist.map" and
// "blacklist.map" of that domain.
struct RenderRspamdMapsReq {
  std::string Domain;
  std::vector<std::string> Whitelist;  // null when empty, as its readers expect
  std::vector<std::string> Blacklist;  // null when empty, as its readers expect

  friend bool operator==(const RenderRspamdMapsReq&, const RenderRspamdMapsReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(
        Field("domain", &RenderRspamdMapsReq::Domain),
        Field("whitelist", &RenderRspamdMapsReq::Whitelist, base::json::kNullWhenEmpty),
        Field("blacklist", &RenderRspamdMapsReq::Blacklist, base::json::kNullWhenEmpty));
  }
};

struct RenderRspamdMapsResp {
  friend bool operator==(const RenderRspamdMapsResp&, const RenderRspamdMapsResp&) = default;
  static constexpr auto JsonFields() { return base::json::Fields(); }
};

// RemoveRspamdMaps: removes a domain's map files.
struct RemoveRspamdMapsReq {
  std::string Domain;

  friend bool operator==(const RemoveRspamdMapsReq&, const RemoveRspamdMapsReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("domain", &RemoveRspamdMapsReq::Domain));
  }
};

struct RemoveRspamdMapsResp {
  friend bool operator==(const RemoveRspamdMapsResp&, const RemoveRspamdMapsResp&) = default;
  static constexpr auto JsonFields() { return base::json::Fields(); }
};

}  // namespace vestrion::rpc

// Every record of this header, in order; their codecs are compiled once, in messages_rspamd_json.cpp.
#define VESTRION_RPC_RSPAMD_RECORDS(X)   \
  X(vestrion::rpc::InstallRspamdReq)     \
  X(vestrion::rpc::InstallRspamdResp)    \
  X(vestrion::rpc::RspamdStatusReq)      \
  X(vestrion::rpc::RspamdStatusResp)     \
  X(vestrion::rpc::RenderRspamdMapsReq)  \
  X(vestrion::rpc::RenderRspamdMapsResp) \
  X(vestrion::rpc::RemoveRspamdMapsReq)  \
  X(vestrion::rpc::RemoveRspamdMapsResp)
VESTRION_RPC_RSPAMD_RECORDS(VESTRION_JSON_EXTERN)
