// The DNS routes: /api/dns, zones and records for any session within its own accounts
// (administrators everywhere, but they create nothing themselves), the DNS server's
// installation for administrators; and GET and PUT /api/settings/dns for administrators
// (settings.cpp). What zones and records are built from is in build.h, which the automatic
// DNS of new domains shares.
#pragma once

#include "panel/internal/api/api.h"
#include "panel/internal/api/dns/records.h"
#include "panel/internal/http/server/mux.h"
#include "panel/internal/services/platformnames/holds.h"
#include "panel/internal/services/platformnames/source.h"
#include "panel/internal/store/dns.h"
#include "pkg/base/log.h"

namespace vestrion::store {
class DomainRepo;
class SettingsRepo;
class UnitOfWork;
}  // namespace vestrion::store

namespace vestrion::api::dns {

// Register serves the zone, record and settings routes.
void Register(httpserver::ServeMux& mux, auth::Service& guards, const Deps& deps);

struct DNSRoutes {
  store::DNSRepo& DNS;
  store::DomainRepo& Domains;  // a zone belongs to the account of its domain
  store::UnitOfWork& Work;     // the rows with the jobs that carry them out
  store::SettingsRepo& Audit;
  store::DNSSettings Configured;            // the configuration's server IP, name servers, admin e-mail
  platformnames::Source PlatformNames;      // the names no account's DNS may answer for
  platformnames::Holds Holds;               // what accounts hold of a name about to be one
  agentclient::Interface* Agent = nullptr;  // empty: no installation and no reset (503)
  jobs::Waker* Worker = nullptr;            // empty: queued jobs wait for the worker's poll
  base::Logger Log;
};

// The settings routes: a change of the SOA's name server or contact reaches every zone the DNS
// server serves, by a job of each zone.
struct DNSSettingsRoutes {
  store::DNSRepo& DNS;
  store::DomainRepo& Domains;           // a zone's job is its domain's account's
  platformnames::Source PlatformNames;  // the names in force
  platformnames::Holds Holds;           // what accounts hold of a new name server
  store::UnitOfWork& Work;
  store::SettingsRepo& Audit;
  store::DNSSettings Configured;  // the defaults behind the stored values
  jobs::Waker* Worker = nullptr;
  base::Logger Log;
};
void RegisterDNSSettingsRoutes(httpserver::ServeMux& mux, auth::Service& guards, const DNSSettingsRoutes& d);

}  // namespace vestrion::api::dns
