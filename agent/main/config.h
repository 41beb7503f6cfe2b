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
  std::string node_config;
  std::string socket;
  std::string stream_socket;
  std::string panel_user;
  std::string mail_api_listen;
  std::string mail_api_cert;
  std::string mail_api_key;
  std::string mail_api_state;
  std::string mail_api_db;
  std::string authd_socket;
  std::string authd_db;
  std::string mail_api_hostname;
  std::string mail_console_password;
  bool version = false;
};

void RegisterFlags(base::FlagSet& fs, Flags& f);

// LoadNodeConfig reads the node file's node_type ("main" or "mail").
base::Result<types::NodeType> LoadNodeConfig(const std::string& path);

struct PanelUser {
  uint32_t uid = 0;
  uint32_t gid = 0;
};

// LookupPanelUser finds the panel user in the system's user database.
base::Result<PanelUser> LookupPanelUser(const std::string& name);

}  // namespace vestrion::agent
