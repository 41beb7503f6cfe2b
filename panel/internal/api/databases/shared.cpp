// The rules the database routes share.
#include "panel/internal/api/databases/internal.h"
#include "panel/internal/services/backupkey/backupkey.h"
#include "panel/internal/store/databases.h"
#include "pkg/base/crypto.h"
#include "pkg/base/format.h"

namespace vestrion::api::databases {

namespace {
// Hex doubles the length, so 16 random bytes become a password of 32 characters, each of them 0-9
// or a-f.
constexpr size_t kPasswordBytes = 16;
}  // namespace

base::Result<std::string> GenerateHexPassword() {
  auto raw = base::RandomBytes(kPasswordBytes);
  if (!raw) return raw.error();
  return base::HexEncode(*raw);
}

// Keeps a sealed copy of the password for sign-on, as a best effort. It returns nothing, so a
// caller can't learn of a failure, and without a key or a password it does nothing. The warnings
// name the user's id and the error but not the password.
void StoreDBUserPasswordEnc(const DatabaseRoutes& d, const base::Context& ctx, int64_t user_id,
                            std::string_view password) {
  if (d.Key == nullptr || password.empty()) return;
  auto sealed = d.Key->SealText(password);
  if (!sealed) {
    d.Log.Warn("db user password not kept for sign-on", {{"user_id", user_id}, {"err", sealed.error()}});
    return;
  }
  if (auto kept = d.Databases.SetMariaDBUserPasswordEnc(ctx, user_id, *sealed); !kept) {
    d.Log.Warn("db user password not kept for sign-on", {{"user_id", user_id}, {"err", kept.error()}});
  }
}

// Builds the audit target, for example "database:42" for id 42.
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
