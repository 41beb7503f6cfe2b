// The agent's command line, its node file and the panel user.
#pragma once

#include <cstdint>
#include <string>

#include "pkg/base/flags.h"
#include "pkg/base/result.h"
#include "pkg/types/types.h"

namespace vestrion::agent {

// Flags of vestrion-agent; each default comes from its VESTRION_ variable when that is set.
struct Flags {
  std::string NodeConfig;
  std::string Socket;
  std::string StreamSocket;
  std::string PanelUser;
  std::string MailAPIListen;
  std::string MailAPICert;
  std::string MailAPIKey;
  std::string MailAPIState;
  std::string MailAPIDB;
  std::string AuthdSocket;
  std::string AuthdDB;
  std::string MailAPIHostname;
  std::string MailConsolePassword;
  std::string MailAPISigningKey;
  std::string MailAPISigningPub;
  std::string WPCLIURL;
  std::string WPCLIDigestURL;
  int64_t PHPIdleStopSeconds = 600;
  bool Version = false;
};

void RegisterFlags(base::FlagSet& fs, Flags& f);

// LoadNodeConfig reads the node file's node_type ("main" or "mail").
base::Result<types::NodeType> LoadNodeConfig(const std::string& path);

struct PanelUser {
  uint32_t UID = 0;
  uint32_t GID = 0;
};

// LookupPanelUser finds the panel user in the system's user database.
base::Result<PanelUser> LookupPanelUser(const std::string& name);

}  // namespace vestrion::agent
