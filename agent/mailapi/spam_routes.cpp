// The spam-filter routes: installing rspamd on the node, its state, and a domain's policy
// and sender lists.
#include "agent/mailapi/server.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/json_codec.h"

namespace vestrion::agent::mailapi {
namespace {

// The key strings below are the request format of HandleSetSpamPolicy: renaming a member is
// harmless, renaming a key breaks callers.
struct SpamPolicyReq {
  std::string Mode;
  double ThresholdSpam = 0;
  double ThresholdReject = 0;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("mode", &SpamPolicyReq::Mode),
                              Field("threshold_spam", &SpamPolicyReq::ThresholdSpam),
                              Field("threshold_reject", &SpamPolicyReq::ThresholdReject));
  }
};

struct SpamListsReq {
  std::vector<std::string> Whitelist;
  std::vector<std::string> Blacklist;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("whitelist", &SpamListsReq::Whitelist),
                              Field("blacklist", &SpamListsReq::Blacklist));
  }
};

// On false the 413 or 400 answer has already been written to w, so the caller must return without
// writing another. T has to provide JsonFields.
template <typename T>
bool DecodeSpamBody(https::Request& r, https::Response& w, T& rec) {
  auto body = r.ReadBody(kMaxBody);
  // The size error is tested first because the next check turns the other read errors, and bad
  // JSON, into 400.
  if (!body && body.error().Is(https::ErrBodyTooLarge)) {
    WriteErr(w, 413, "body_too_large", "request body too large");
    return false;
  }
  if (!body || !base::json::UnmarshalInto(*body, rec)) {
    WriteErr(w, 400, "bad_request", "invalid json");
    return false;
  }
  return true;
}

}  // namespace

// The milter is wired up after the install has succeeded. If that second step fails, this handler
// does not undo the install; the error code tells which of the two stopped.
void Server::HandleInstallRspamd(https::Request& r, https::Response& w) {
  if (auto e = rspamd_.Install(r.Context()); !e)
    return WriteErr(w, 500, "install_failed", e.error().Message());
  if (auto e = mail_.EnsureMilter(rspamd::kMilterAddress, rspamd::kFormerMilterAddresses); !e)
    return WriteErr(w, 500, "milter_wire_failed", e.error().Message());
  Reload(r.Context(), "postfix");
  Reload(r.Context(), "dovecot");
  WriteJSON(w, 200, R"({"status":"installed"})");
}

void Server::HandleRspamdStatus(https::Request& r, https::Response& w) {
  // An absent rspamd is a normal answer here, 200 with false values, and not an error.
  const rspamd::StatusReport st = rspamd_.Status(r.Context());
  WriteJSON(w, 200,
            base::Format(R"({"installed":%s,"active":%s})", st.Installed ? "true" : "false",
                         st.Active ? "true" : "false"));
}

void Server::HandleSetSpamPolicy(https::Request& r, https::Response& w) {
  const std::string domain = r.PathValue("domain");
  if (!ValidateDomain(w, domain)) return;
  SpamPolicyReq req;
  if (!DecodeSpamBody(r, w, req)) return;
  // The first statement makes sure the domain has a row, because the second takes its id from
  // there and would insert nothing without one. An existing row keeps its account and state. If a
  // domain's threshold_spam is stored as 6 and a request brings 8, the insert conflicts on
  // domain_id and the row is updated to 8. SQLite also needs the WHERE after the SELECT to read ON
  // CONFLICT as an upsert clause and not as a join condition.
  const std::string script = base::Format(
      "INSERT OR IGNORE INTO mail_domains (account_id, domain, state, created_at, updated_at) VALUES (0, %s, "
      "'active', datetime('now'), datetime('now'));"
      "INSERT INTO mail_domain_spam_config (domain_id, mode, threshold_spam, threshold_reject, updated_at) "
      "SELECT d.id, %s, %s, %s, datetime('now') FROM mail_domains d WHERE d.domain = %s "
      "ON CONFLICT(domain_id) DO UPDATE SET mode=excluded.mode, "
      "threshold_spam=excluded.threshold_spam, threshold_reject=excluded.threshold_reject, "
      "updated_at=excluded.updated_at;",
      SqlText(domain), SqlText(req.Mode), SqlReal(req.ThresholdSpam), SqlReal(req.ThresholdReject),
      SqlText(domain));
  if (auto e = Sql(r.Context(), script); !e) return WriteErr(w, 500, "internal", e.error().Message());
  WriteJSON(w, 200, R"({"status":"ok"})");
}

void Server::HandleSetSpamLists(https::Request& r, https::Response& w) {
  const std::string domain = r.PathValue("domain");
  if (!ValidateDomain(w, domain)) return;
  SpamListsReq req;
  if (!DecodeSpamBody(r, w, req)) return;
  // The sender lists go to rspamd's maps and not to the database, so no mail_domains row is
  // needed.
  if (auto e = rspamd_.RenderMaps(r.Context(), domain, req.Whitelist, req.Blacklist); !e)
    return WriteErr(w, 500, "internal", e.error().Message());
  WriteJSON(w, 200, R"({"status":"ok"})");
}

void Server::HandleRemoveSpam(https::Request& r, https::Response& w) {
  const std::string domain = r.PathValue("domain");
  if (!ValidateDomain(w, domain)) return;
  // The maps go first: if removing them fails, the stored policy row is still there. The
  // mail_domains row stays in either case.
  if (auto e = rspamd_.RemoveDomainMaps(r.Context(), domain); !e)
    return WriteErr(w, 500, "internal", e.error().Message());
  (void)Sql(
      r.Context(),
      base::Format("DELETE FROM mail_domain_spam_config WHERE domain_id = (SELECT id FROM mail_domains WHERE "
                   "domain = %s);",
                   SqlText(domain)));
  // A 204 carries no body, so the status is set without WriteJSON.
  w.Status = 204;
}

}  // namespace vestrion::agent::mailapi
