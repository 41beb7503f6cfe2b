#include "agent/groups/dns/powerdns/powerdns.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>

#include "pkg/base/crypto.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/json_codec.h"
#include "pkg/base/strings.h"

namespace vestrion::agent::powerdns {
namespace {

constexpr std::string_view kZonesPath = "/api/v1/servers/localhost/zones";
constexpr std::string_view kMarker = "# Managed by vestrion-agent. Do not edit by hand.\n";
constexpr size_t kKeyBytes = 32;
// The drop-ins that the packages ship for other back ends; left in place they would launch
// those back ends beside the LMDB one.
constexpr std::array<std::string_view, 3> kPackagedDropIns = {"pdns.local.gmysql.conf", "bind.conf",
                                                              "pdns.simplebind.conf"};
constexpr size_t kMaxNameLength = 253;
constexpr size_t kMaxLabelLength = 63;
// The SOA timers of a new zone, the server's own defaults: refresh, retry, expire and the
// negative-answer TTL, in seconds.
constexpr std::string_view kSOATimers = "10800 3600 604800 3600";
// An SOA record's fields: primary, contact, serial and the four timers.
constexpr size_t kSOAFields = 7;

// The API's own records.
struct PdnsRecord {
  std::string Content;
  bool Disabled = false;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("content", &PdnsRecord::Content),
                              Field("disabled", &PdnsRecord::Disabled));
  }
};

struct PdnsRRSet {
  std::string Name;
  std::string Type;
  uint32_t TTL = 0;
  std::string ChangeType;
  std::vector<PdnsRecord> Records;
  static constexpr auto JsonFields() {
    using base::json::Field;
    using base::json::kOmitEmpty;
    return base::json::Fields(Field("name", &PdnsRRSet::Name), Field("type", &PdnsRRSet::Type),
                              Field("ttl", &PdnsRRSet::TTL, kOmitEmpty),
                              Field("changetype", &PdnsRRSet::ChangeType, kOmitEmpty),
                              Field("records", &PdnsRRSet::Records, kOmitEmpty));
  }
};

struct PdnsZone {
  std::string Name;
  std::string Kind;
  uint32_t Serial = 0;
  std::vector<PdnsRRSet> RRSets;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("name", &PdnsZone::Name), Field("kind", &PdnsZone::Kind),
                              Field("serial", &PdnsZone::Serial, base::json::kOmitEmpty),
                              Field("rrsets", &PdnsZone::RRSets));
  }
};

// The body of an error answer.
struct PdnsError {
  std::string Error;
  static constexpr auto JsonFields() {
    return base::json::Fields(base::json::Field("error", &PdnsError::Error));
  }
};

struct PdnsPatch {
  std::vector<PdnsRRSet> RRSets;
  static constexpr auto JsonFields() {
    return base::json::Fields(base::json::Field("rrsets", &PdnsPatch::RRSets));
  }
};

template <typename T>
base::Result<std::string> Encode(const T& v) {
  auto text = base::json::Marshal(v);
  if (!text) return base::Errorf("powerdns: marshal: %w", text.error());
  return text;
}

// EscapeSegment makes text one path segment: everything but unreserved characters is
// percent-encoded, and so is a segment of dots alone, which would name another path.
std::string EscapeSegment(std::string_view text) {
  const bool dots_only = !text.empty() && text.find_first_not_of('.') == std::string_view::npos;
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    const bool unreserved =
        std::isalnum(u) != 0 || c == '-' || c == '_' || c == '~' || (c == '.' && !dots_only);
    if (unreserved) {
      out += c;
    } else {
      out += base::Format("%%%02X", static_cast<unsigned>(u));
    }
  }
  return out;
}

std::string ZonePath(std::string_view abs_zone) {
  return std::string(kZonesPath) + "/" + EscapeSegment(abs_zone);
}

// CheckName refuses what the server cannot take as a name: empty labels (".." or a lone
// "."), labels over 63 bytes, or a name over 253.
base::Error CheckName(std::string_view what, std::string_view name) {
  std::string_view rest = name;
  if (rest.ends_with('.')) rest.remove_suffix(1);
  if (rest.empty()) return base::Errorf("powerdns: %s %q is not a valid DNS name", what, name);
  if (rest.size() > kMaxNameLength)
    return base::Errorf("powerdns: %s %q is longer than %d characters", what, name, kMaxNameLength);
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = rest.find('.', start);
    if (end == std::string_view::npos) end = rest.size();
    const size_t len = end - start;
    if (len == 0) return base::Errorf("powerdns: %s %q has an empty label", what, name);
    if (len > kMaxLabelLength)
      return base::Errorf("powerdns: %s %q has a label longer than %d characters", what, name,
                          kMaxLabelLength);
    start = end + 1;
  }
  return {};
}

// InZone holds when the absolute name is the zone's apex or below it (names compare
// without regard to letter case).
bool InZone(std::string_view abs_name, std::string_view abs_zone) {
  const std::string name = base::AsciiLower(abs_name);
  const std::string zone = base::AsciiLower(abs_zone);
  return name == zone || name.ends_with("." + zone);
}

base::Error CheckRecordName(std::string_view zone, std::string_view name) {
  if (base::Error err = CheckName("zone", zone)) return err;
  if (base::Error err = CheckName("record name", name)) return err;
  if (!InZone(Absolute(name), Absolute(zone)))
    return base::Errorf("powerdns: record name %q is outside zone %q", name, zone);
  return {};
}

base::Error RunErr(const base::Result<base::CommandResult>& r) {
  return r ? r->ExitErr() : r.error();
}
std::string Stderr(const base::Result<base::CommandResult>& r) {
  return r ? std::string(base::Trim(r->StderrData)) : std::string();
}

// SOARecord is an SOA set's one record: the primary and the contact with the serial and the
// timers of fields, the text after the contact in the zone's current record.
PdnsRRSet SOARecord(const std::string& abs_zone, std::string_view primary, std::string_view admin_email,
                    std::string_view rest) {
  return {.Name = abs_zone,
          .Type = "SOA",
          .TTL = kDefaultTTL,
          .ChangeType = "REPLACE",
          .Records = {{.Content = base::Format("%s %s %s", Absolute(primary),
                                               SOAContact(admin_email, abs_zone), rest)}}};
}

// SOATail is the serial and timers of the zone's SOA record as read back, or a serial of 0
// (the server then picks its own) with the default timers.
std::string SOATail(const PdnsZone& zone) {
  for (const PdnsRRSet& set : zone.RRSets) {
    if (set.Type != "SOA" || set.Records.empty()) continue;
    const std::vector<std::string_view> fields = base::Fields(set.Records.front().Content);
    if (fields.size() != kSOAFields) break;
    std::vector<std::string> tail(fields.begin() + 2, fields.end());
    return base::Join(tail, " ");
  }
  return base::Format("0 %s", kSOATimers);
}

std::string Dir(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string Absolute(std::string_view name) {
  std::string out(name);
  if (!out.ends_with('.')) out += '.';
  return out;
}

std::string NormalizeContent(std::string_view type, std::string_view content) {
  std::string out(content);
  if (type == "NS" || type == "CNAME" || type == "PTR") {
    if (!out.empty() && !out.ends_with('.')) out += '.';
    return out;
  }
  // MX "prio host" and SRV "prio weight port target": the host is the last part.
  size_t parts = 0;
  if (type == "MX") parts = 2;
  if (type == "SRV") parts = 4;
  if (parts == 0) return out;
  size_t pos = 0;
  for (size_t i = 1; i < parts; ++i) {
    pos = out.find(' ', pos);
    if (pos == std::string::npos) return out;
    ++pos;
  }
  if (pos < out.size() && !out.ends_with('.')) out += '.';
  return out;
}

std::string SOAContact(std::string_view email, std::string_view zone) {
  const std::string trimmed(base::Trim(email));
  const size_t at = trimmed.find('@');
  const bool usable = at != std::string::npos && at > 0 && at + 1 < trimmed.size() &&
                      trimmed.find('@', at + 1) == std::string::npos &&
                      trimmed.find_first_of(" \t\\") == std::string::npos;
  if (!usable) return "hostmaster." + Absolute(zone);
  std::string out;
  for (const char c : std::string_view(trimmed).substr(0, at)) {
    if (c == '.') out += '\\';
    out += c;
  }
  out += '.';
  out += Absolute(std::string_view(trimmed).substr(at + 1));
  return out;
}

std::string RefusalOf(const base::Error& err) {
  const auto* api = err.As<APIError>();
  if (api == nullptr || api->status() != 422) return {};
  auto body = base::json::Unmarshal<PdnsError>(api->body());
  if (body && !body->Error.empty()) return body->Error;
  return api->body();
}

httpclient::CurlOptions APIClientOptions() {
  return {.Protocols = "http",
          .UserAgent = "vestrion-agent",
          .RequestTimeout = std::chrono::seconds(10),
          .PathAsIs = true};
}

Manager::Manager(httpclient::Client& client, base::Runner& runner, Config config)
    : client_(client),
      runner_(runner),
      config_(std::move(config)),
      api_url_(base::Format("http://127.0.0.1:%d", config_.APIPort)) {}

std::string Manager::RenderDropIn(std::string_view key) const {
  return base::Format(
      "%s"
      "launch=lmdb\n"
      "lmdb-filename=%s/pdns.lmdb\n"
      "lmdb-shards=1\n"
      "lmdb-sync-mode=sync\n"
      "api=yes\n"
      "api-key=%s\n"
      "webserver=yes\n"
      "webserver-address=127.0.0.1\n"
      "webserver-port=%d\n"
      "webserver-allow-from=127.0.0.1\n",
      kMarker, config_.DataDir, key, config_.APIPort);
}

base::Result<InstallResult> Manager::Install(const base::Context& ctx) {
  const std::lock_guard lock(mu_);

  const bool packaged = !RunErr(runner_.Run(ctx, {.Argv = {"dpkg", "-s", "pdns-server"}})) &&
                        !RunErr(runner_.Run(ctx, {.Argv = {"dpkg", "-s", "pdns-backend-lmdb"}}));
  if (!packaged) {
    auto apt = runner_.Run(ctx, {.Argv = {"apt-get", "install", "-y", "pdns-server", "pdns-backend-lmdb"},
                                 .Env = {"DEBIAN_FRONTEND=noninteractive"}});
    if (base::Error err = RunErr(apt))
      return base::Errorf("powerdns: apt-get install: %w (%s)", err, Stderr(apt));
  }
  for (std::string_view name : kPackagedDropIns) {
    (void)::unlink((config_.DropInDir + "/" + std::string(name)).c_str());
  }

  auto key_existed = EnsureAPIKey();
  if (!key_existed) return key_existed.error();

  if (auto made = base::MkdirAll(config_.DataDir, 0755); !made)
    return base::Errorf("powerdns: mkdir lmdb dir: %w", made.error());
  // The server runs as pdns; a failed chown shows when it starts, not here.
  (void)runner_.Run(ctx, {.Argv = {"chown", "-R", "pdns:pdns", config_.DataDir}});

  auto wrote = WriteDropIn(ctx);
  if (!wrote) return wrote.error();

  if (*wrote) {
    if (auto restarted = Restart(ctx); !restarted) return restarted.error();
  }
  auto enable = runner_.Run(ctx, {.Argv = {"systemctl", "enable", "--now", "pdns"}});
  if (base::Error err = RunErr(enable))
    return base::Errorf("powerdns: %s service: %w (%s)", "enable", err, Stderr(enable));

  return InstallResult{.AlreadyInstalled = *key_existed && !*wrote, .APIKey = api_key_};
}

base::Result<bool> Manager::Repair(const base::Context& ctx) {
  const std::lock_guard lock(mu_);
  auto current = base::ReadFile(DropInPath());
  if (!current || !current->starts_with(kMarker)) return false;
  auto stored = base::ReadFile(config_.APIKeyPath);
  if (!stored || base::Trim(*stored).empty()) return false;
  api_key_ = std::string(base::Trim(*stored));
  auto wrote = WriteDropIn(ctx);
  if (!wrote || !*wrote) return wrote;
  if (auto restarted = Restart(ctx); !restarted) return restarted.error();
  return true;
}

base::Result<void> Manager::Restart(const base::Context& ctx) {
  auto restart = runner_.Run(ctx, {.Argv = {"systemctl", "restart", "pdns"}});
  if (base::Error err = RunErr(restart))
    return base::Errorf("powerdns: restart: %w (%s)", err, Stderr(restart));
  return {};
}

base::Result<bool> Manager::EnsureAPIKey() {
  if (auto text = base::ReadFile(config_.APIKeyPath)) {
    const std::string_view key = base::Trim(*text);
    if (!key.empty()) {
      api_key_ = std::string(key);
      return true;
    }
  }
  auto raw = base::RandomBytes(kKeyBytes);
  if (!raw) return base::Errorf("powerdns: generate api key: %w", raw.error());
  std::string key = base::HexEncode(*raw);
  if (auto made = base::MkdirAll(Dir(config_.APIKeyPath), 0700); !made)
    return base::Errorf("powerdns: mkdir: %w", made.error());
  if (auto written = base::WriteFileAtomic(config_.APIKeyPath, key + "\n", {.Mode = 0600}); !written)
    return base::Errorf("powerdns: write api key: %w", written.error());
  api_key_ = std::move(key);
  return false;
}

base::Result<bool> Manager::WriteDropIn(const base::Context& ctx) {
  const std::string content = RenderDropIn(api_key_);
  if (auto made = base::MkdirAll(config_.DropInDir, 0755); !made)
    return base::Errorf("powerdns: mkdir pdns.d: %w", made.error());
  auto wrote = base::WriteFileIfChanged(DropInPath(), content, {.Mode = 0640});
  if (!wrote) return base::Errorf("powerdns: write config: %w", wrote.error());
  // The server reads the drop-in as pdns; it holds the key, so others may not.
  if (*wrote) (void)runner_.Run(ctx, {.Argv = {"chown", "root:pdns", DropInPath()}});
  return *wrote;
}

base::Result<std::string> Manager::LoadAPIKey() {
  const std::lock_guard lock(mu_);
  if (api_key_.empty()) {
    auto text = base::ReadFile(config_.APIKeyPath);
    if (!text) return base::Errorf("powerdns: read api key: %w", text.error());
    api_key_ = std::string(base::Trim(*text));
  }
  return api_key_;
}

base::Result<std::string> Manager::APICall(const base::Context& ctx, std::string_view method,
                                           std::string_view path, const std::string& body,
                                           const std::string& key) {
  httpclient::Request req{.Method = std::string(method), .URL = api_url_ + std::string(path), .Body = body};
  req.Headers.emplace_back("X-API-Key", key);
  if (!body.empty()) req.Headers.emplace_back("Content-Type", "application/json");
  auto resp = client_.Do(ctx, req);
  if (!resp) return resp.error();
  if (resp->Status < 400) return std::move(resp->Body);
  const std::string trimmed(base::Trim(resp->Body));
  return base::Error::WithCauses(
      base::Format("powerdns: %s %s returned %d: %s", method, path, resp->Status, trimmed), {},
      std::make_shared<APIError>(resp->Status, trimmed));
}

base::Result<void> Manager::PatchRRSets(const base::Context& ctx, std::string_view zone,
                                        const std::string& rrsets_json, const std::string& key) {
  auto done = APICall(ctx, "PATCH", ZonePath(zone), rrsets_json, key);
  if (!done) return base::Errorf("powerdns: patch zone %s: %w", zone, done.error());
  return {};
}

base::Result<void> Manager::CreateZone(const base::Context& ctx, std::string_view zone,
                                       const std::vector<std::string>& nameservers,
                                       std::string_view admin_email, std::string_view initial_a,
                                       std::string_view initial_aaaa) {
  if (base::Error err = CheckName("zone", zone)) return err;
  for (const std::string& ns : nameservers) {
    if (base::Error err = CheckName("nameserver", ns)) return err;
  }
  auto key = LoadAPIKey();
  if (!key) return key.error();
  const std::string abs_zone = Absolute(zone);

  PdnsRRSet ns{.Name = abs_zone, .Type = "NS", .TTL = kDefaultTTL, .ChangeType = "REPLACE"};
  for (const std::string& n : nameservers) ns.Records.push_back({.Content = Absolute(n)});
  std::vector<PdnsRRSet> rrsets = {std::move(ns)};
  const std::string_view primary = nameservers.empty() ? std::string_view(abs_zone) : nameservers.front();
  const auto apex = [&](std::string_view type, std::string_view address) {
    if (address.empty()) return;
    rrsets.push_back({.Name = abs_zone,
                      .Type = std::string(type),
                      .TTL = kDefaultTTL,
                      .ChangeType = "REPLACE",
                      .Records = {{.Content = std::string(address)}}});
  };
  apex("A", initial_a);
  apex("AAAA", initial_aaaa);

  // A serial of 0 lets the server give the new zone its first one.
  std::vector<PdnsRRSet> with_soa = rrsets;
  with_soa.push_back(SOARecord(abs_zone, primary, admin_email, base::Format("0 %s", kSOATimers)));
  auto body = Encode(PdnsZone{.Name = abs_zone, .Kind = "Native", .RRSets = std::move(with_soa)});
  if (!body) return body.error();
  auto created = APICall(ctx, "POST", kZonesPath, *body, *key);
  if (created) return {};
  const auto* api = created.error().As<APIError>();
  if (api == nullptr || (api->status() != 409 && api->body().find("already exists") == std::string::npos))
    return base::Errorf("powerdns: create zone %s: %w", zone, created.error());
  auto patch = Encode(PdnsPatch{.RRSets = std::move(rrsets)});
  if (!patch) return patch.error();
  if (auto patched = PatchRRSets(ctx, abs_zone, *patch, *key); !patched) return patched;
  // The zone keeps its serial, which only counts up: the SOA goes with what the zone holds.
  return PatchSOA(ctx, abs_zone, primary, admin_email, *key);
}

base::Result<void> Manager::SetSOA(const base::Context& ctx, std::string_view zone, std::string_view primary,
                                   std::string_view admin_email) {
  if (base::Error err = CheckName("zone", zone)) return err;
  if (base::Error err = CheckName("primary name server", primary)) return err;
  auto key = LoadAPIKey();
  if (!key) return key.error();
  return PatchSOA(ctx, Absolute(zone), primary, admin_email, *key);
}

base::Result<void> Manager::PatchSOA(const base::Context& ctx, const std::string& abs_zone,
                                     std::string_view primary, std::string_view admin_email,
                                     const std::string& key) {
  auto current = APICall(ctx, "GET", ZonePath(abs_zone), {}, key);
  if (!current) return base::Errorf("powerdns: get zone %s: %w", abs_zone, current.error());
  auto read = base::json::Unmarshal<PdnsZone>(*current);
  if (!read) return base::Errorf("powerdns: decode zone %s: %w", abs_zone, read.error());
  auto patch = Encode(PdnsPatch{.RRSets = {SOARecord(abs_zone, primary, admin_email, SOATail(*read))}});
  if (!patch) return patch.error();
  return PatchRRSets(ctx, abs_zone, *patch, key);
}

base::Result<void> Manager::DeleteZone(const base::Context& ctx, std::string_view zone) {
  if (base::Error err = CheckName("zone", zone)) return err;
  auto key = LoadAPIKey();
  // Without the key the server was never installed by us, so it holds no zone of ours: a
  // removal has nothing to do (an account or domain made before DNS was installed must
  // still be deletable).
  if (!key && key.error().Is(base::ErrNotExist)) return {};
  if (!key) return key.error();
  auto deleted = APICall(ctx, "DELETE", ZonePath(Absolute(zone)), {}, *key);
  if (deleted) return {};
  const auto* api = deleted.error().As<APIError>();
  if (api != nullptr && (api->status() == 404 || api->body().find("Could not find") != std::string::npos))
    return {};
  return base::Errorf("powerdns: delete zone %s: %w", zone, deleted.error());
}

base::Result<ZoneInfo> Manager::GetZone(const base::Context& ctx, std::string_view zone) {
  if (base::Error err = CheckName("zone", zone)) return err;
  auto key = LoadAPIKey();
  if (!key) return key.error();
  auto body = APICall(ctx, "GET", ZonePath(Absolute(zone)), {}, *key);
  if (!body) return base::Errorf("powerdns: get zone %s: %w", zone, body.error());
  auto read = base::json::Unmarshal<PdnsZone>(*body);
  if (!read) return base::Errorf("powerdns: decode zone %s: %w", zone, read.error());
  ZoneInfo out{.Name = read->Name, .Kind = read->Kind, .Serial = read->Serial};
  for (const PdnsRRSet& set : read->RRSets) {
    for (const PdnsRecord& r : set.Records) {
      out.Records.push_back({.Name = set.Name, .Type = set.Type, .TTL = set.TTL, .Content = r.Content});
    }
  }
  return out;
}

base::Result<void> Manager::ReplaceRecordSet(const base::Context& ctx, std::string_view zone,
                                             const RecordSet& set) {
  if (base::Error err = CheckRecordName(zone, set.Name)) return err;
  if (set.TTL > kMaxTTL) return base::Errorf("powerdns: ttl %d is above the maximum %d", set.TTL, kMaxTTL);
  if (set.Contents.empty())
    return base::Errorf("powerdns: record set %s %s has no records", set.Name, set.Type);
  PdnsRRSet rrset{.Name = Absolute(set.Name),
                  .Type = set.Type,
                  .TTL = set.TTL == 0 ? kDefaultTTL : set.TTL,
                  .ChangeType = "REPLACE"};
  for (const std::string& content : set.Contents) {
    if (content.empty())
      return base::Errorf("powerdns: record set %s %s has an empty record", set.Name, set.Type);
    std::string normal = NormalizeContent(set.Type, content);
    // The server refuses a set that names one record twice; the set means each once.
    if (std::ranges::find(rrset.Records, normal, &PdnsRecord::Content) != rrset.Records.end()) continue;
    rrset.Records.push_back({.Content = std::move(normal)});
  }
  auto key = LoadAPIKey();
  if (!key) return key.error();
  auto body = Encode(PdnsPatch{.RRSets = {std::move(rrset)}});
  if (!body) return body.error();
  return PatchRRSets(ctx, Absolute(zone), *body, *key);
}

base::Result<void> Manager::UpsertRecordSet(const base::Context& ctx, std::string_view zone,
                                            std::string_view name, std::string_view type,
                                            std::string_view content, uint32_t ttl) {
  return ReplaceRecordSet(
      ctx, zone,
      {.Name = std::string(name), .Type = std::string(type), .TTL = ttl, .Contents = {std::string(content)}});
}

base::Result<void> Manager::DeleteRecordSet(const base::Context& ctx, std::string_view zone,
                                            std::string_view name, std::string_view type) {
  if (base::Error err = CheckRecordName(zone, name)) return err;
  auto key = LoadAPIKey();
  if (!key) return key.error();
  auto body = Encode(
      PdnsPatch{.RRSets = {{.Name = Absolute(name), .Type = std::string(type), .ChangeType = "DELETE"}}});
  if (!body) return body.error();
  return PatchRRSets(ctx, Absolute(zone), *body, *key);
}

}  // namespace vestrion::agent::powerdns
