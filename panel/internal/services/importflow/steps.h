// The replay's steps, each over one run: they report nothing to each other except through the
// store, and record their failures in the run's report.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "panel/internal/agentclient/agentclient.h"
#include "panel/internal/services/importflow/importflow.h"
#include "panel/internal/services/packagelimits/packagelimits.h"
#include "panel/internal/services/platformnames/names.h"
#include "panel/internal/store/dns.h"
#include "panel/internal/store/repos.h"
#include "pkg/archive/manifest.h"
#include "pkg/base/format.h"
#include "pkg/types/types.h"

namespace vestrion::importflow {

// Run is one replay: what every step reads and the report they all write.
struct Run {
  const base::Context& Ctx;
  const Deps& D;
  store::Repos& Store;
  agentclient::Interface& Agent;
  const types::Account& Acct;
  const types::Limits& Plan;  // of the account's package
  const archive::Manifest& M;
  ReplayReport& Report;
  // The platform names, read once for the run; its failure refuses every domain and zone.
  base::Result<std::vector<platformnames::Name>> Platform;
};

void ReplayDomains(Run& r);
void ReplayDNSZones(Run& r);
void ReplayDefaultDNSZones(Run& r);
void ReplaySSL(Run& r);
void ReplayMailAliases(Run& r);
void ReplayDatabases(Run& r);
void ReplayDBUsers(Run& r);
void ReplayCrons(Run& r);
void ReplaySSH(Run& r);
void ReplayPHP(Run& r);

// LimitExceeded is the failure line of an item the package has no room for.
std::string LimitExceeded(std::string_view name, const base::Result<packagelimits::Room>& room);

// ReplayDNSSettings is the stored DNS settings over the worker's.
store::DNSSettings ReplayDNSSettings(const Run& r);

// ArchiveEntries reads the entries of the archive at path whose names, as stored, are wanted,
// each up to max_bytes; a wanted name the archive lacks is absent from the answer.
base::Result<std::map<std::string, std::string, std::less<>>> ArchiveEntries(
    const std::string& path, const std::vector<std::string>& wanted, int64_t max_bytes);

}  // namespace vestrion::importflow
