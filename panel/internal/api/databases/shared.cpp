// The rules the database routes share.
#include "panel/internal/api/databases/internal.h"
#include "panel/internal/services/backupkey/backupkey.h"
#include "panel/internal/store/databases.h"
#include "pkg/base/crypto.h"
#include "pkg/base/format.h"

namespace vestrion::api::databases {

namespace {
constexpr size_t kPasswordBytes = 16;
constexpr int64_t kDefaultMaxConnections = 10;
constexpr int64_t kHighQueriesPerHour = 100000;
constexpr int64_t kNormalQueriesPerHour = 5000;
}  // namespace

base::Result<std::string> GenerateHexPassword() {
  auto raw = base::RandomBytes(kPasswordBytes);
  if (!raw) return raw.error();
  return base::HexEncode(*raw);
}

std::string ResourceGroupForLimits(int64_t max_db_queries_per_hour) {
  if (max_db_queries_per_hour == 0 || max_db_queries_per_hour >= kHighQueriesPerHour) return "rg_high";
  if (max_db_queries_per_hour < kNormalQueriesPerHour) return "rg_low";
  return "rg_normal";
}

UserLimits LimitsOf(const types::Limits& limits) {
  return UserLimits{
      .MaxConnections = limits.MaxDBConnections == 0 ? kDefaultMaxConnections : limits.MaxDBConnections,
      .MaxQueriesPerHour = limits.MaxDBQueriesPerHour,
      .ResourceGroup = ResourceGroupForLimits(limits.MaxDBQueriesPerHour)};
}

void StoreDBUserPasswordEnc(const DatabaseRoutes& d, const base::Context& ctx, int64_t user_id,
                            std::string_view password) {
  if (d.Key == nullptr || password.empty()) return;
  auto sealed = d.Key->Encrypt(password);
  if (!sealed) {
    d.Log.Warn("db user password not kept for sign-on", {{"user_id", user_id}, {"err", sealed.error()}});
    return;
  }
  if (auto kept = d.Databases.SetMariaDBUserPasswordEnc(ctx, user_id, base::Base64Encode(*sealed)); !kept) {
    d.Log.Warn("db user password not kept for sign-on", {{"user_id", user_id}, {"err", kept.error()}});
  }
}

std::string DatabaseTarget(int64_t id) {
  return base::Format("database:%d", id);
}

base::Error NoAgent() {
  return handler::APIError(503, "no_agent", "agent not connected");
}

base::Error AgentError(const base::Error& err, int status, std::string_view code) {
  return handler::Relabel(err, status, code);
}

base::Error Internal(const base::Error& err) {
  return handler::Relabel(err, 500, "internal");
}

}  // namespace vestrion::api::databases
