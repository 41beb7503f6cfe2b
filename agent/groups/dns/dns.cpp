/*
 * Answers the panel's DNS methods by checking that the required fields are filled, handing the
 * work to one powerdns::Manager and prefixing its failure with the method's snake_case name. Finer
 * checks, such as whether a name lies in its zone, are the manager's and come back as failures. A
 * failed replacement of a record set also passes through Refused, which may attach an answer code.
 * The handlers keep no state of their own between calls. Stack ties client, manager and handlers
 * together, and Register makes the methods reachable through a dispatcher.
 */
#include "agent/groups/dns/dns.h"

#include <string>

#include "pkg/rpc/envelope.h"

namespace vestrion::agent::dns {
namespace {

// Refused marks a change the server refused with the code the panel words for the person who
// asked for it; any other failure is answered as it is.
base::Error Refused(const base::Error& err) {
  // Callers pass err already wrapped with the method's name, so the refusal has to be found
  // through the wrapping. An empty text means no refusal, as for a 500, and err goes back without
  // a code.
  const std::string why = powerdns::RefusalOf(err);
  if (why.empty()) return err;
  // The general code stands unless the server's own wording matches below, so a refusal worded
  // differently still gets dns_refused. A text holding both phrases counts as a conflict, which is
  // tested first.
  std::string_view code = rpc::kCodeDNSRefused;
  if (why.find("Conflicts with") != std::string::npos) {
    code = rpc::kCodeDNSRecordConflict;
  } else if (why.find("Parsing record content") != std::string::npos) {
    code = rpc::kCodeDNSBadContent;
  }
  return rpc::WithAnswerCode(std::string(code), err);
}

}  // namespace

void Handlers::Register(Dispatcher& d) {
  d.Register<&Handlers::InstallPowerDNS>(*this, IgnoreParams{});
  // The name given here prefixes the answer when the params cannot be decoded, as in
  // "upsert_dns_record: bad params: ...".
  d.Register<&Handlers::CreateDNSZone>(*this, "create_dns_zone");
  d.Register<&Handlers::DeleteDNSZone>(*this, "delete_dns_zone");
  d.Register<&Handlers::GetDNSZone>(*this, "get_dns_zone");
  d.Register<&Handlers::SetDNSZoneSOA>(*this, "set_dns_zone_soa");
  d.Register<&Handlers::UpsertDNSRecord>(*this, "upsert_dns_record");
  d.Register<&Handlers::DeleteDNSRecord>(*this, "delete_dns_record");
}

void Handlers::Start(const base::Context& ctx) {
  // Repair has three outcomes: an error, true when the API was moved, and false when there was
  // nothing to move, which is not logged. A failure is only logged, so the agent still starts.
  auto repaired = pdns_.Repair(ctx);
  if (!repaired) {
    logger_.Warn("powerdns: moving the API onto its port failed", {{"err", repaired.error()}});
  } else if (*repaired) {
    logger_.Info("powerdns: the API listens on a port no account can take",
                 {{"port", static_cast<int64_t>(pdns_.config().APIPort)}});
  }
}

base::Result<rpc::InstallPowerDNSResp> Handlers::InstallPowerDNS(const base::Context& ctx,
                                                                 const rpc::InstallPowerDNSReq& /*req*/) {
  auto done = pdns_.Install(ctx);
  if (!done) return base::Errorf("install_powerdns: %w", done.error());
  // The log line carries the flag alone; the API key goes only into the answer.
  logger_.Info("powerdns install", {{"already_installed", done->AlreadyInstalled}});
  return rpc::InstallPowerDNSResp{.AlreadyInstalled = done->AlreadyInstalled, .APIKey = done->APIKey};
}

base::Result<rpc::CreateDNSZoneResp> Handlers::CreateDNSZone(const base::Context& ctx,
                                                             const rpc::CreateDNSZoneReq& req) {
  if (req.Zone.empty()) return base::New("create_dns_zone: zone is required");
  if (req.Nameservers.empty()) return base::New("create_dns_zone: at least one nameserver is required");
  // A zone the server already has is not a failure: the manager then replaces its sets, and the
  // line below is logged as for a new zone.
  if (auto r =
          pdns_.CreateZone(ctx, req.Zone, req.Nameservers, req.AdminEmail, req.InitialA, req.InitialAAAA);
      !r)
    return base::Errorf("create_dns_zone: %w", r.error());
  logger_.Info("dns zone created", {{"zone", req.Zone}});
  return rpc::CreateDNSZoneResp{};
}

base::Result<rpc::DeleteDNSZoneResp> Handlers::DeleteDNSZone(const base::Context& ctx,
                                                             const rpc::DeleteDNSZoneReq& req) {
  if (req.Zone.empty()) return base::New("delete_dns_zone: zone is required");
  // This also succeeds when the server does not know the zone or was never installed, so a
  // repeated deletion does no harm.
  if (auto r = pdns_.DeleteZone(ctx, req.Zone); !r) return base::Errorf("delete_dns_zone: %w", r.error());
  logger_.Info("dns zone deleted", {{"zone", req.Zone}});
  return rpc::DeleteDNSZoneResp{};
}

base::Result<rpc::GetDNSZoneResp> Handlers::GetDNSZone(const base::Context& ctx,
                                                       const rpc::GetDNSZoneReq& req) {
  if (req.Zone.empty()) return base::New("get_dns_zone: zone is required");
  auto zone = pdns_.GetZone(ctx, req.Zone);
  if (!zone) return base::Errorf("get_dns_zone: %w", zone.error());
  rpc::GetDNSZoneResp out{.Zone = req.Zone, .Serial = zone->Serial};
  out.Records.reserve(zone->Records.size());
  // Sets arrive flattened, one entry per record, so two NS records of one name give two entries.
  // The strings can be moved out because zone is a local result.
  for (powerdns::RecordInfo& r : zone->Records) {
    out.Records.push_back({.Name = std::move(r.Name),
                           .Type = std::move(r.Type),
                           .TTL = r.TTL,
                           .Content = std::move(r.Content)});
  }
  return out;
}

base::Result<rpc::SetDNSZoneSOAResp> Handlers::SetDNSZoneSOA(const base::Context& ctx,
                                                             const rpc::SetDNSZoneSOAReq& req) {
  if (req.Zone.empty() || req.PrimaryNS.empty())
    return base::New("set_dns_zone_soa: zone and primary_ns are required");
  if (auto r = pdns_.SetSOA(ctx, req.Zone, req.PrimaryNS, req.AdminEmail); !r)
    return base::Errorf("set_dns_zone_soa: %w", r.error());
  logger_.Info("dns zone soa set", {{"zone", req.Zone}, {"primary", req.PrimaryNS}});
  return rpc::SetDNSZoneSOAResp{};
}

base::Result<rpc::UpsertDNSRecordResp> Handlers::UpsertDNSRecord(const base::Context& ctx,
                                                                 const rpc::UpsertDNSRecordReq& req) {
  if (req.Zone.empty() || req.Name.empty() || req.Type.empty() ||
      (req.Content.empty() && req.Contents.empty()))
    return base::New("upsert_dns_record: zone, name, type, and content are required");
  powerdns::RecordSet set{.Name = req.Name, .Type = req.Type, .TTL = req.TTL, .Contents = req.Contents};
  // Content counts only when Contents is empty; when both are given, Contents alone becomes the
  // set.
  if (set.Contents.empty()) set.Contents = {req.Content};
  if (auto r = pdns_.ReplaceRecordSet(ctx, req.Zone, set); !r)
    return Refused(base::Errorf("upsert_dns_record: %w", r.error()));
  logger_.Info(
      "dns record upserted",
      {{"zone", req.Zone}, {"name", req.Name}, {"type", req.Type}, {"records", set.Contents.size()}});
  return rpc::UpsertDNSRecordResp{};
}

base::Result<rpc::DeleteDNSRecordResp> Handlers::DeleteDNSRecord(const base::Context& ctx,
                                                                 const rpc::DeleteDNSRecordReq& req) {
  if (req.Zone.empty() || req.Name.empty() || req.Type.empty())
    return base::New("delete_dns_record: zone, name, and type are required");
  // Contents names the records to keep, not those to remove: to delete "a" from a TXT set of "a"
  // and "b", the request carries "b".
  if (req.Contents.empty()) {
    if (auto r = pdns_.DeleteRecordSet(ctx, req.Zone, req.Name, req.Type); !r)
      return base::Errorf("delete_dns_record: %w", r.error());
  } else {
    const powerdns::RecordSet rest{
        .Name = req.Name, .Type = req.Type, .TTL = req.TTL, .Contents = req.Contents};
    if (auto r = pdns_.ReplaceRecordSet(ctx, req.Zone, rest); !r)
      return Refused(base::Errorf("delete_dns_record: %w", r.error()));
  }
  logger_.Info(
      "dns record deleted",
      {{"zone", req.Zone}, {"name", req.Name}, {"type", req.Type}, {"remaining", req.Contents.size()}});
  return rpc::DeleteDNSRecordResp{};
}

std::unique_ptr<HandlerGroup> NewGroup(const NodeDeps& deps) {
  return std::make_unique<Stack>(deps.Runner, deps.Logger);
}

// Members are built in the order the header declares them, so client_ exists before manager_
// refers to it, and manager_ before handlers_ does.
Stack::Stack(base::Runner& runner, base::Logger logger, powerdns::Config config)
    : manager_(client_, runner, std::move(config)),
      handlers_(Deps{.Logger = std::move(logger), .PowerDNS = manager_}) {}

}  // namespace vestrion::agent::dns
