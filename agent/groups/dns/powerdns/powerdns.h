// The local PowerDNS authoritative server: its installation with the agent's drop-in and API
// key, and its zones and record sets, changed only through its HTTP API.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/base/runner.h"
#include "pkg/httpclient/httpclient.h"

namespace vestrion::agent::powerdns {

// The largest TTL a resolver honours; one with the top bit set is read as 0 (RFC 2181 §8),
// though the server would store and serve it.
inline constexpr uint32_t kMaxTTL = 2147483647;
inline constexpr uint32_t kDefaultTTL = 3600;

// The API's port on the loopback address. The agent sends the API key with every request, so
// the port is below 1024, which the server binds as root or with the capability its unit
// gives it and no account's process can take while the server restarts (earlier installs had
// the unprivileged 8081).
inline constexpr uint16_t kAPIPort = 881;

// Where the server and the agent keep their files, and the API's port; tests point these at
// a temporary root and a free port.
struct Config {
  std::string APIKeyPath = "/etc/vestrion/pdns-api.key";
  std::string DropInDir = "/etc/powerdns/pdns.d";
  std::string DataDir = "/var/lib/powerdns";  // the LMDB database lives here
  uint16_t APIPort = kAPIPort;
};

// APIError is the detail of an answer with a status of 400 or above.
class APIError final : public base::ErrorDetail {
 public:
  APIError(int status, std::string body) : status_(status), body_(std::move(body)) {}
  int status() const { return status_; }
  const std::string& body() const { return body_; }

 private:
  int status_;
  std::string body_;
};

struct RecordInfo {
  std::string Name;
  std::string Type;
  uint32_t TTL = 0;
  std::string Content;
};

struct ZoneInfo {
  std::string Name;
  std::string Kind;
  uint32_t Serial = 0;
  std::vector<RecordInfo> Records;
};

struct InstallResult {
  bool AlreadyInstalled = false;
  std::string APIKey;
};

// RecordSet is every record of one name and type after a change.
struct RecordSet {
  std::string Name;
  std::string Type;
  uint32_t TTL = 0;  // 0: kDefaultTTL
  std::vector<std::string> Contents;
};

// APIClientOptions are those of the client the manager is built with: plain HTTP to the
// local API, each request bounded to 10 seconds, paths sent as built (a zone name is
// escaped into one segment and must not be reinterpreted).
httpclient::CurlOptions APIClientOptions();

class Manager {
 public:
  Manager(httpclient::Client& client, base::Runner& runner, Config config = {});
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Install puts the packages, the API key, the drop-in and the running service in place;
  // AlreadyInstalled when the key existed and the drop-in was unchanged.
  base::Result<InstallResult> Install(const base::Context& ctx);
  // Repair rewrites the drop-in of a server this agent installed as Install writes it now (an
  // earlier agent's had the API on an unprivileged port) and restarts the server when it
  // changed; true then. Nothing where no install of this agent wrote the drop-in and the key.
  base::Result<bool> Repair(const base::Context& ctx);

  // CreateZone creates a native zone with its NS set, an SOA record that names the first
  // name server and admin_email, and, when given, apex A and AAAA records; for a zone that
  // exists, those sets are replaced in it.
  base::Result<void> CreateZone(const base::Context& ctx, std::string_view zone,
                                const std::vector<std::string>& nameservers, std::string_view admin_email,
                                std::string_view initial_a, std::string_view initial_aaaa);
  // SetSOA makes the zone's SOA record name primary and admin_email. Its timers and serial
  // stay the zone's; the server counts the serial up for the change, so that secondaries see it.
  base::Result<void> SetSOA(const base::Context& ctx, std::string_view zone, std::string_view primary,
                            std::string_view admin_email);
  // DeleteZone deletes a zone; one that does not exist is no error.
  base::Result<void> DeleteZone(const base::Context& ctx, std::string_view zone);
  base::Result<ZoneInfo> GetZone(const base::Context& ctx, std::string_view zone);
  // ReplaceRecordSet makes set the whole record set of its name and type in zone.
  base::Result<void> ReplaceRecordSet(const base::Context& ctx, std::string_view zone, const RecordSet& set);
  // UpsertRecordSet replaces the set of name and type by the one record content.
  base::Result<void> UpsertRecordSet(const base::Context& ctx, std::string_view zone, std::string_view name,
                                     std::string_view type, std::string_view content, uint32_t ttl);
  // DeleteRecordSet removes every record of name and type.
  base::Result<void> DeleteRecordSet(const base::Context& ctx, std::string_view zone, std::string_view name,
                                     std::string_view type);

  // RenderDropIn is the server configuration that the agent owns, for key.
  std::string RenderDropIn(std::string_view key) const;
  std::string DropInPath() const { return config_.DropInDir + "/vestrion.conf"; }
  const Config& config() const { return config_; }

 private:
  base::Result<std::string> LoadAPIKey();
  base::Result<bool> EnsureAPIKey();  // true: the key existed
  base::Result<bool> WriteDropIn(const base::Context& ctx);
  base::Result<void> Restart(const base::Context& ctx);
  base::Result<std::string> APICall(const base::Context& ctx, std::string_view method, std::string_view path,
                                    const std::string& body, const std::string& key);
  base::Result<void> PatchRRSets(const base::Context& ctx, std::string_view zone,
                                 const std::string& rrsets_json, const std::string& key);
  base::Result<void> PatchSOA(const base::Context& ctx, const std::string& abs_zone, std::string_view primary,
                              std::string_view admin_email, const std::string& key);

  httpclient::Client& client_;
  base::Runner& runner_;
  const Config config_;
  const std::string api_url_;
  std::mutex mu_;        // guards api_key_ and serialises Install
  std::string api_key_;  // empty until loaded or generated
};

// Absolute gives name with one final dot.
std::string Absolute(std::string_view name);

// SOAContact is the contact address of an SOA record for an e-mail address: the local part,
// its dots escaped, then the domain, absolute ("host.master@example.com" gives
// "host\\.master.example.com."); "hostmaster.<zone>." when email is no address.
std::string SOAContact(std::string_view email, std::string_view zone);

// RefusalOf is what the server said when it refused a change (an answer of 422), or empty for
// any other failure.
std::string RefusalOf(const base::Error& err);

// NormalizeContent makes the host names inside NS, CNAME, PTR, MX and SRV contents absolute.
std::string NormalizeContent(std::string_view type, std::string_view content);

}  // namespace vestrion::agent::powerdns
