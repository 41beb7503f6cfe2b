// An account's cron jobs. The store is the source of truth: every change is stored first, then
// the account's whole active set is pushed to the agent, which rewrites the crontab, so the next
// successful push repairs a failed one.
#include <algorithm>
#include <boost/json.hpp>
#include <memory>

#include "panel/internal/agentclient/agentclient.h"
#include "panel/internal/api/core/json.h"
#include "panel/internal/api/core/scope.h"
#include "panel/internal/api/cron/records.h"
#include "panel/internal/api/cron/routes.h"
#include "panel/internal/auth/auth.h"
#include "panel/internal/services/packagelimits/packagelimits.h"
#include "panel/internal/services/phpversions/phpversions.h"
#include "panel/internal/store/accounts.h"
#include "panel/internal/store/accountsettings.h"
#include "panel/internal/store/domains.h"
#include "panel/internal/store/hierarchy.h"
#include "panel/internal/store/packages.h"
#include "panel/internal/store/repos.h"
#include "pkg/base/format.h"
#include "pkg/base/json_codec.h"
#include "pkg/base/parseint.h"
#include "pkg/base/strings.h"
#include "pkg/rpc/messages_cron.h"
#include "pkg/rpc/messages_web.h"
#include "pkg/types/validate.h"

namespace vestrion::api::cron {
namespace {

// What the handlers below work with. Apart from the shared catalog, the repositories here are
// references, so they must outlive the registered routes.
struct CronRoutes {
  CronStore Jobs;
  std::shared_ptr<phpversions::Catalog> PHP;  // the PHP versions the host has installed
  store::PackageRepo& Packages;               // the plan's job limit
  store::HierarchyRepo& Hierarchy;
  store::SettingsRepo& Audit;
};

// The name of a job in the audit log: id 12 gives "cron:12".
std::string CronTarget(int64_t id) {
  return "cron:" + std::to_string(id);
}

// CronAccount reads the path's account; one out of reach reads as missing.
base::Result<int64_t> CronAccount(const CronRoutes& d, const httpserver::Request& r) {
  const auto id = PathID(r);
  if (!id) return id.error();
  if (!OwnSubtreeOrAdmin(d.Hierarchy, r, *id))
    return handler::APIError(404, "not_found", "account not found");
  return *id;
}

// CronOf reads a job of the account; a job of another account is as missing as none.
base::Result<types::AccountCron> CronOf(const CronRoutes& d, const httpserver::Request& r, int64_t account_id,
                                        int64_t cron_id) {
  auto job = d.Jobs.Crons.GetCron(r.Context(), cron_id);
  if (!job) {
    // A missing row is the caller's 404, while other store errors become a 500, so that a failing
    // store is not mistaken for a deleted job.
    if (job.error().Is(store::ErrNotFound)) return handler::APIError(404, "not_found", "cron not found");
    return handler::Relabel(job.error(), 500, "internal");
  }
  // The lookup goes by job id alone, so ownership is compared here. The answer is word for word
  // that of a missing job, which keeps a caller from learning which ids exist in other accounts.
  if (job->AccountID != account_id) return handler::APIError(404, "not_found", "cron not found");
  return job;
}

// PlanLimits is the limits of the account's plan; none read leaves the panel's own in force.
types::Limits PlanLimits(const CronRoutes& d, const base::Context& ctx, int64_t account_id) {
  auto acc = d.Jobs.Accounts.GetAccount(ctx, account_id);
  // A failed read of the account or of its package gives default limits instead of an error, so
  // CreateCron goes on to its room check with those.
  if (!acc) return {};
  auto pkg = d.Packages.GetPackage(ctx, acc->PackageID);
  if (!pkg) return {};
  return pkg->Limits;
}

// Turns a validator's error into a 400: the code names the field and the message is the
// validator's own text.
base::Error BadField(std::string_view code, const base::Error& err) {
  return handler::APIError(400, code, err.Message());
}

// CheckInstalledPHP refuses a version the host has not installed: the crontab would run a PHP
// binary that is not there. A host that cannot say refuses too, for the same reason.
base::Result<void> CheckInstalledPHP(const CronRoutes& d, const base::Context& ctx,
                                     std::string_view version) {
  // A job without a version needs no particular PHP binary, so the host is not asked.
  if (version.empty()) return {};
  const phpversions::Installed host = d.PHP->Check(ctx, version);
  // This has to come before the lookup below. An unanswered question is a 503 that the client may
  // try again, while a version known to be absent is a 400 that needs another choice.
  if (!host.Known) {
    return handler::APIError(
        503, "php_versions_unknown",
        "the server could not say which PHP versions it has installed; try again shortly");
  }
  const auto& installed = host.Versions;
  if (host.Has(version)) return {};
  return handler::APIError(
      400, "php_version_not_installed",
      base::Format(
          "PHP %s is not installed on this server (installed: %s); choose an installed version, or ask "
          "an administrator to install PHP %s",
          version, installed.empty() ? std::string("none") : base::Join(installed, ", "), version));
}

// CheckedFields are a job's fields once their checks passed, as they are stored.
struct CheckedFields {
  std::string Comment;
  std::string State;
};

// Runs the checks of a new job in a fixed order, and the first failure is the one reported: a bad
// schedule hides a bad command. Schedule and command are judged and then stored as sent, so
// CheckedFields carries just the comment and the state, which their validators hand back in the
// form to store. The PHP version is left to CreateCron, since its default needs the account's
// domains.
base::Result<CheckedFields> CheckWrite(std::string_view schedule, std::string_view command,
                                       std::string_view comment, std::string_view state) {
  if (auto err = types::ValidateCronSchedule(schedule); err) return BadField("bad_schedule", err);
  if (auto err = types::ValidateCronCommand(command); err) return BadField("bad_command", err);
  auto trimmed = types::ValidateCronComment(comment);
  if (!trimmed) return BadField("bad_comment", trimmed.error());
  auto st = types::ValidateCronState(state);
  if (!st) return BadField("bad_state", st.error());
  return CheckedFields{.Comment = std::move(*trimmed), .State = std::move(*st)};
}

base::Result<handler::Answer> ListCrons(const CronRoutes& d, httpserver::Request& r) {
  auto id = CronAccount(d, r);
  if (!id) return id.error();
  auto jobs = d.Jobs.Crons.ListCrons(r.Context(), *id);
  if (!jobs) return handler::Relabel(jobs.error(), 500, "internal");
  // A job stored before the host's versions were checked may name one it lacks: its crontab
  // line would run a PHP that is not there, so the page says so. A host that cannot say marks
  // none.
  const HostPHP host = AskHostPHP(*d.PHP, r.Context());
  std::vector<ListedCron> out;
  out.reserve(jobs->size());
  for (types::AccountCron& job : *jobs) {
    std::string notice;
    // RunnablePHP gives back the version it was asked for when that is installed, when it is
    // empty, or when the host's versions are unknown, so a difference means a known absence. With
    // 8.2 as the host's one version, a job on 8.1 gets "8.2" back and is marked; the stored job is
    // not changed.
    if (RunnablePHP(host, job.PHPVersion) != job.PHPVersion) {
      notice =
          base::Format("PHP %s is not installed on this server; edit the job to pick one", job.PHPVersion);
    }
    // The notice is built before this line because the job, with its PHPVersion, is moved from
    // here.
    out.push_back(ListedCron::Of(std::move(job), std::move(notice)));
  }
  return handler::JSON(200, out);
}

// Checks run from the caller's rights over the body to the host and the plan, and the row is
// written once all have passed. A failed push does not undo the row: the client gets a 502
// although the job is stored, so sending the same request again adds a second job.
base::Result<handler::Answer> CreateCron(const CronRoutes& d, httpserver::Request& r) {
  if (auto deny = DenyAdminTenantCreate(r); !deny) return deny.error();
  auto id = CronAccount(d, r);
  if (!id) return id.error();
  auto body = DecodeJSON<CronWriteBody>(r);
  if (!body) return body.error();
  auto fields = CheckWrite(body->Schedule, body->Command, body->Comment, body->State);
  if (!fields) return fields.error();
  std::string php;
  // A version that was sent is used as validated, even when it comes out empty. The domains are
  // consulted just when the member is absent.
  if (body->PHPVersion) {
    auto v = types::ValidateCronPHPVersion(*body->PHPVersion);
    if (!v) return BadField("bad_php_version", v.error());
    php = std::move(*v);
  } else {
    php = DefaultCronPHPVersion(d.Jobs, r.Context(), *id);
  }
  // This covers the default as well: a version taken from a domain is refused like a sent one when
  // the host lacks it.
  if (auto installed = CheckInstalledPHP(d, r.Context(), php); !installed) return installed.error();
  auto room = packagelimits::CronRoom(r.Context(), d.Jobs.Crons, PlanLimits(d, r.Context(), *id), *id);
  if (!room) return handler::Relabel(room.error(), 500, "internal");
  if (room->Full()) return handler::APIError(409, "too_many", room->Refusal());
  auto cron_id = d.Jobs.Crons.CreateCron(r.Context(), store::NewCron{.AccountID = *id,
                                                                     .Schedule = body->Schedule,
                                                                     .Command = body->Command,
                                                                     .Comment = fields->Comment,
                                                                     .State = fields->State,
                                                                     .PHPVersion = php});
  if (!cron_id) return handler::Relabel(cron_id.error(), 500, "internal");
  if (auto pushed = PushCrontab(d.Jobs, r.Context(), *id); !pushed) {
    // Stored but not on the host: recorded as a failed change; the next push repairs it.
    Audit(d.Audit, r, "cron.create", AccountTarget(*id), "error", pushed.error().Message());
    return handler::Relabel(pushed.error(), 502, "agent_push_failed");
  }
  // The row is read again so that the answer shows the job as the store holds it, with its id.
  auto job = d.Jobs.Crons.GetCron(r.Context(), *cron_id);
  if (!job) return handler::Relabel(job.error(), 500, "internal");
  Audit(d.Audit, r, "cron.create", CronTarget(*cron_id), "ok", body->Schedule);
  return handler::JSON(201, *job);
}

// ReadMember reads one member of an update: absent leaves the field alone, null reads as empty.
base::Result<std::optional<std::string>> ReadMember(const boost::json::object& obj, std::string_view name) {
  const auto* v = obj.if_contains(name);
  if (v == nullptr) return std::optional<std::string>();
  // Null is not the same as absent: it yields an empty string, which the field's validator then
  // judges, while an absent member yields no value and skips validation.
  if (v->is_null()) return std::optional<std::string>("");
  if (!v->is_string()) return handler::APIError(400, "bad_request", std::string(name) + " must be string");
  // Boost.JSON requires the value to be a string before get_string is called, so the type check
  // above must stay ahead of it.
  return std::optional<std::string>(std::string(v->get_string()));
}

// ReadPatch checks the members of an update in their fixed order and gives what is stored.
base::Result<store::CronPatch> ReadPatch(const boost::json::object& obj) {
  store::CronPatch patch;
  auto schedule = ReadMember(obj, "schedule");
  if (!schedule) return schedule.error();
  if (*schedule) {
    if (auto err = types::ValidateCronSchedule(**schedule); err) return BadField("bad_schedule", err);
    patch.Schedule = std::move(*schedule);
  }
  auto command = ReadMember(obj, "command");
  if (!command) return command.error();
  if (*command) {
    if (auto err = types::ValidateCronCommand(**command); err) return BadField("bad_command", err);
    patch.Command = std::move(*command);
  }
  auto comment = ReadMember(obj, "comment");
  if (!comment) return comment.error();
  if (*comment) {
    auto v = types::ValidateCronComment(**comment);
    if (!v) return BadField("bad_comment", v.error());
    patch.Comment = std::move(*v);
  }
  auto state = ReadMember(obj, "state");
  if (!state) return state.error();
  if (*state) {
    auto v = types::ValidateCronState(**state);
    if (!v) return BadField("bad_state", v.error());
    patch.State = std::move(*v);
  }
  auto php = ReadMember(obj, "php_version");
  if (!php) return php.error();
  if (*php) {
    auto v = types::ValidateCronPHPVersion(**php);
    if (!v) return BadField("bad_php_version", v.error());
    patch.PHPVersion = std::move(*v);
  }
  return patch;
}

// Despite being served under PUT, this changes just the members that were sent. The crontab is
// pushed after the row is updated, and a failed push leaves the new values stored while the client
// gets a 502.
base::Result<handler::Answer> UpdateCron(const CronRoutes& d, httpserver::Request& r) {
  auto id = CronAccount(d, r);
  if (!id) return id.error();
  const auto cron_id = PathInt64(r, "cronID");
  if (!cron_id) return cron_id.error();
  // The store's update takes the job id without the account, so this check is what ties the job to
  // the account in the path. Without it, a caller could change another account's job through their
  // own account's path.
  if (auto job = CronOf(d, r, *id, *cron_id); !job) return job.error();
  auto text = ReadJSONBody(r);
  if (!text) return text.error();
  auto doc = base::json::Parse(*text);
  // ReadPatch needs an object, and get_object must not be called on another kind of value, so
  // valid JSON such as an array or a number is turned away here.
  if (!doc || !doc->is_object()) return BadJSONBody();
  auto patch = ReadPatch(doc->get_object());
  if (!patch) return patch.error();
  // The host is asked just when the update sets a version. A job whose stored PHP is no longer
  // installed can thus still be paused or given another schedule.
  if (patch->PHPVersion) {
    if (auto installed = CheckInstalledPHP(d, r.Context(), *patch->PHPVersion); !installed) {
      return installed.error();
    }
  }
  if (auto upd = d.Jobs.Crons.UpdateCron(r.Context(), *cron_id, *patch); !upd) {
    // The job was there a moment ago in CronOf, but another request may have deleted it since, so
    // this case is a 404 as well.
    if (upd.error().Is(store::ErrNotFound)) return handler::APIError(404, "not_found", "cron not found");
    return handler::Relabel(upd.error(), 500, "internal");
  }
  if (auto pushed = PushCrontab(d.Jobs, r.Context(), *id); !pushed) {
    Audit(d.Audit, r, "cron.update", CronTarget(*cron_id), "error", pushed.error().Message());
    return handler::Relabel(pushed.error(), 502, "agent_push_failed");
  }
  auto job = d.Jobs.Crons.GetCron(r.Context(), *cron_id);
  if (!job) return handler::Relabel(job.error(), 500, "internal");
  Audit(d.Audit, r, "cron.update", CronTarget(*cron_id), "ok", "");
  return handler::JSON(200, *job);
}

// The row goes first and the remaining active jobs are then pushed. When the push fails the row
// stays deleted, so a repeated delete finds no job, and it takes the account's next successful
// push to bring the crontab in line.
base::Result<handler::Answer> DeleteCron(const CronRoutes& d, httpserver::Request& r) {
  auto id = CronAccount(d, r);
  if (!id) return id.error();
  const auto cron_id = PathInt64(r, "cronID");
  if (!cron_id) return cron_id.error();
  // As in UpdateCron, the store's delete knows just the job id, so the account is checked before
  // it.
  if (auto job = CronOf(d, r, *id, *cron_id); !job) return job.error();
  if (auto del = d.Jobs.Crons.DeleteCron(r.Context(), *cron_id); !del) {
    return handler::Relabel(del.error(), 500, "internal");
  }
  if (auto pushed = PushCrontab(d.Jobs, r.Context(), *id); !pushed) {
    Audit(d.Audit, r, "cron.delete", CronTarget(*cron_id), "error", pushed.error().Message());
    return handler::Relabel(pushed.error(), 502, "agent_push_failed");
  }
  Audit(d.Audit, r, "cron.delete", CronTarget(*cron_id), "ok", "");
  return handler::NoContent();
}

// SupportedVersion is the domain's PHP version when a job may run it.
std::optional<std::string> SupportedVersion(const types::Domain& dom) {
  if (dom.PHPVersion.empty()) return std::nullopt;
  // A domain's version need not be one that cron accepts. A rejected version counts as none, which
  // lets the search in DefaultCronPHPVersion go on to the next domain.
  auto v = types::ValidateCronPHPVersion(dom.PHPVersion);
  if (!v || v->empty()) return std::nullopt;
  return *v;
}

}  // namespace

// Picks the version for a job that names none, in two passes over the account's domains. The first
// takes a primary domain whatever its state; the second takes the first active domain in list
// order. With a primary on an unsupported version and an active second domain on 8.2, the result
// is 8.2. An unreadable list or no match gives "", a job without a version. Whether the host has
// the version is left to the callers.
std::string DefaultCronPHPVersion(const CronStore& s, const base::Context& ctx, int64_t account_id) {
  auto domains = s.Domains.ListDomains(ctx, account_id, "");
  if (!domains) return "";
  for (const auto& dom : *domains) {
    if (dom.Type != types::kDomainTypePrimary) continue;
    if (auto v = SupportedVersion(dom)) return *v;
  }
  for (const auto& dom : *domains) {
    if (dom.State != types::kDomainStateActive) continue;
    if (auto v = SupportedVersion(dom)) return *v;
  }
  return "";
}

// Sends the account's full active set in one request, so an empty set is sent too; that is how
// deleting or pausing the last job clears its line. Callers must store their change before
// calling, since the jobs are read from the store here.
base::Result<void> PushCrontab(const CronStore& s, const base::Context& ctx, int64_t account_id) {
  auto acc = s.Accounts.GetAccount(ctx, account_id);
  if (!acc) return acc.error();
  rpc::CronApplyReq req{.UID = acc->UID, .Username = acc->Username};
  // A suspended account's jobs do not run: its crontab stays empty until the suspension is lifted.
  auto jobs = acc->Suspended ? base::Result<std::vector<types::AccountCron>>()
                             : s.Crons.ListActiveCrons(ctx, account_id);
  // Stopping here matters: going on with a list that could not be read would push an empty crontab
  // over the jobs in force.
  if (!jobs) return jobs.error();
  req.Entries.reserve(jobs->size());
  for (const auto& job : *jobs) {
    req.Entries.push_back(rpc::CronEntryWire{.ID = job.ID,
                                             .Schedule = job.Schedule,
                                             .Command = job.Command,
                                             .Comment = job.Comment,
                                             .PHPVersion = job.PHPVersion});
  }
  auto res = s.Agent.CronApply(ctx, req);
  if (!res) return res.error();
  return {};
}

// Asks the agent itself, for callers without a catalog. A failed call becomes a default HostPHP
// instead of an error, so callers look at Known, not at an empty list, to tell silence from a host
// without PHP.
HostPHP AskHostPHP(agentclient::WebInterface& web, const base::Context& ctx) {
  auto status = web.WebStatus(ctx, rpc::WebStatusReq{});
  if (!status) return {};
  return HostPHP{.Known = true, .Versions = std::move(status->PHPVersions)};
}

HostPHP AskHostPHP(phpversions::Catalog& catalog, const base::Context& ctx) {
  phpversions::Installed host = catalog.Refresh(ctx);
  return HostPHP{.Known = host.Known, .Versions = std::move(host.Versions)};
}

// Differs from the catalog overload of AskHostPHP in calling Current where that one calls Refresh;
// the result is shaped the same way.
HostPHP KeptHostPHP(phpversions::Catalog& catalog, const base::Context& ctx) {
  phpversions::Installed host = catalog.Current(ctx);
  return HostPHP{.Known = host.Known, .Versions = std::move(host.Versions)};
}

namespace {

// VersionRank orders "major.minor" versions; one that does not read as such ranks first.
int64_t VersionRank(std::string_view v) {
  const auto dot = v.find('.');
  if (dot == std::string_view::npos) return -1;
  const auto major = base::ParseInt<uint16_t>(v.substr(0, dot));
  const auto minor = base::ParseInt<uint16_t>(v.substr(dot + 1));
  if (!major || !minor) return -1;
  // Both parts fit in 16 bits, so a minor of at most 65535 cannot spill into the next major: 7.4
  // ranks 700004 and 8.0 ranks 800000. The sum can pass 32 bits, hence int64_t.
  return int64_t{*major} * 100000 + *minor;
}

}  // namespace

std::string RunnablePHP(const HostPHP& host, const std::string& asked) {
  if (asked.empty() || !host.Known) return asked;
  if (std::ranges::find(host.Versions, asked) != host.Versions.end()) return asked;
  const int64_t want = VersionRank(asked);
  std::string best;
  int64_t best_gap = 0;
  int64_t best_rank = 0;
  for (const auto& v : host.Versions) {
    const int64_t rank = VersionRank(v);
    const int64_t gap = rank > want ? rank - want : want - rank;
    // An empty best marks that no candidate was taken yet, so the first version is accepted
    // whatever its gap, and the zero in best_gap is not compared.
    if (best.empty() || gap < best_gap || (gap == best_gap && rank > best_rank)) {
      best = v;
      best_gap = gap;
      best_rank = rank;
    }
  }
  return best;
}

// Place counts from zero, as IngestImportedCrons sets it, and the text counts from one: Place 0
// reads "cron job 1". An empty Runs means RunnablePHP found nothing to fall back on.
std::string PHPSwapNote(const PHPSwap& swap) {
  if (swap.Runs.empty()) {
    return base::Format(
        "cron job %d: PHP %s is not installed here, nor any other; it runs without a PHP version",
        swap.Place + 1, swap.Asked);
  }
  return base::Format("cron job %d: PHP %s is not installed here; it runs with PHP %s", swap.Place + 1,
                      swap.Asked, swap.Runs);
}

// Builds a row from an entry whose schedule and command the caller has already checked. The lesser
// fields do not cost the entry its place: a bad comment becomes empty, a bad state becomes active,
// and a bad or empty version becomes the fallback. That last case differs from CreateCron, where a
// version sent as empty stays empty.
store::NewCron ImportedCronRow(int64_t account_id, const ManifestCronEntry& e,
                               const std::string& fallback_php) {
  auto comment = types::ValidateCronComment(e.Comment);
  auto state = types::ValidateCronState(e.State);
  auto php = types::ValidateCronPHPVersion(e.PHPVersion);
  return store::NewCron{.AccountID = account_id,
                        .Schedule = e.Schedule,
                        .Command = e.Command,
                        .Comment = comment.value_or(""),
                        .State = state.value_or("active"),
                        .PHPVersion = php && !php->empty() ? *php : fallback_php};
}

// Stores what it can of an imported list and reports the rest: one bad entry does not stop those
// after it. Indexes in OverLimit and PHPSwaps refer to the entries as passed in, refused ones
// included.
CronIngest IngestImportedCrons(const CronStore& s, const base::Context& ctx, int64_t account_id,
                               const std::optional<types::Limits>& cap, const HostPHP& host,
                               std::span<const ManifestCronEntry> entries) {
  CronIngest out;
  if (entries.empty()) return out;
  const std::string fallback = DefaultCronPHPVersion(s, ctx, account_id);
  for (size_t i = 0; i < entries.size(); ++i) {
    const ManifestCronEntry& e = entries[i];
    // These validators return an error that reads as true when the value is bad, so either one
    // being true refuses the entry.
    if (types::ValidateCronSchedule(e.Schedule) || types::ValidateCronCommand(e.Command)) {
      ++out.Refused;
      continue;
    }
    // As the route refuses a job past the limit; a count that cannot be read refuses too.
    auto room =
        cap ? packagelimits::CronRoom(ctx, s.Crons, *cap, account_id)
            : base::Result<packagelimits::Room>(packagelimits::Room{.What = packagelimits::Counted::kCron});
    // Room is asked for again at each entry because rows stored earlier in the loop use it up.
    // With room for two and three valid entries, the third is refused and index 2 goes into
    // OverLimit. LimitRefusal keeps the last such text.
    if (!room || room->Full()) {
      ++out.Refused;
      out.OverLimit.push_back(i);
      out.LimitRefusal = room ? room->Refusal() : room.error().Message();
      continue;
    }
    store::NewCron row = ImportedCronRow(account_id, e, fallback);
    // Kept, but never with a PHP binary the host lacks: it runs with the nearest one there is.
    PHPSwap swap{.Place = i, .Asked = row.PHPVersion, .Runs = RunnablePHP(host, row.PHPVersion)};
    // Set before the row is stored, so that the later push sends the version the job can run with.
    row.PHPVersion = swap.Runs;
    auto id = s.Crons.CreateCron(ctx, row);
    if (!id) {
      ++out.Refused;
      continue;
    }
    ++out.Stored;
    // Noted after the row is stored, so a job the store refused leaves no note of a swap.
    if (swap.Runs != swap.Asked) out.PHPSwaps.push_back(std::move(swap));
  }
  if (out.Stored == 0) return out;
  // One push after the loop is enough, since it carries the account's whole active set. Its
  // failure is reported beside the counts in PushErr, and the stored rows stay.
  if (auto pushed = PushCrontab(s, ctx, account_id); !pushed) out.PushErr = pushed.error();
  return out;
}

void Register(httpserver::ServeMux& mux, auth::Service& guards, const Deps& deps) {
  // The handlers dereference both, so without an agent or a PHP catalog the cron routes are not
  // registered at all.
  if (deps.Agent == nullptr || deps.PHPVersions == nullptr) return;
  store::Repos& repos = deps.Repos;
  const CronRoutes d{.Jobs = {.Accounts = repos.Accounts,
                              .Domains = repos.Domains,
                              .Crons = repos.AccountSettings,
                              .Agent = *deps.Agent},
                     .PHP = deps.PHPVersions,
                     .Packages = repos.Packages,
                     .Hierarchy = repos.Hierarchy,
                     .Audit = repos.Settings};
  using Fn = handler::Func<CronRoutes>;
  // Wraps each handler in the session guard, so a route added below should go through it too.
  // Reach over the account is checked later, by CronAccount inside each handler.
  const auto session = [&](Fn fn) { return guards.RequireSession(handler::Serve(d, fn)); };
  mux.Handle("GET /api/accounts/{id}/crons", session(ListCrons));
  mux.Handle("POST /api/accounts/{id}/crons", session(CreateCron));
  mux.Handle("PUT /api/accounts/{id}/crons/{cronID}", session(UpdateCron));
  mux.Handle("DELETE /api/accounts/{id}/crons/{cronID}", session(DeleteCron));
}

}  // namespace vestrion::api::cron
