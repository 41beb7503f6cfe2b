// `host doctor`, `host prepare-home` and `host tag-existing-projects`: /home as the home of
// every hosting account, ready for XFS project quotas.
#include <sys/stat.h>

#include <iostream>
#include <memory>

#include "agent/host/hostprep/inspect.h"
#include "agent/host/quota/quota.h"
#include "panel/cmd/vestrionctl/ctl.h"
#include "panel/internal/store/accounts.h"
#include "panel/internal/store/packages.h"
#include "panel/internal/store/store.h"
#include "pkg/base/flags.h"
#include "pkg/base/format.h"
#include "pkg/base/parseint.h"
#include "pkg/base/strings.h"

namespace vestrion::vestrionctl {

// Implements the `host` subcommands, which report on /home, prepare it for XFS project quotas and
// back-fill project IDs for tenant directories that lack them. HostCmd picks a handler by the
// first argument; the handler parses its flags, checks that a command runner exists and builds a
// Host, whose quota manager and HomePrep work on the same project files. The two changing commands
// take the HomePrep lock before they touch anything. Tagging gets each tenant's limits through
// PackageLimits, which reads the panel database. Exit code 2 marks bad usage such as an unknown
// subcommand or a malformed size, 1 a failure or a /home that is not ready.
const char* const kHostUsage = R"(vestrionctl host <sub>

subcommands:
  doctor [--short]
                          report the live state of /home (mount source, fstype,
                          pquota, tagged tenants). --short emits one line for
                          install summaries.
  prepare-home [flags]
                          inspect /home and apply the appropriate fix:
                            • already XFS+pquota → no-op (back-fills tags)
                            • XFS missing pquota → patch /etc/fstab; reboot if needed
                            • not XFS / on root  → bail unless --loop is given
                          flags:
                            --auto-safe-only     only run fully non-destructive fixes
                                                 (used by the .deb postinst)
                            --loop               opt in to a loop-mounted XFS image
                            --loop-size SIZE     image size, default 5G (KiB suffixes ok)
                            --loop-path PATH     image path, default /var/lib/vestrion/home.img
                            --yes                accept moving existing /home contents
                            --reboot             reboot after patching fstab when XFS
                                                 needs it (default: print instructions)
                            --quiet              suppress informational output
  tag-existing-projects [--quiet]
                          re-apply XFS project IDs to every /home/u<uid> directory
                          whose entry is missing from /etc/projects. Safe to re-run.
                          Used by the post-reboot oneshot service.
)";

namespace {

// DoctorCmd compares the report line with this text to choose its exit code, so it has to match
// the healthy line of DoctorReport character for character.
constexpr std::string_view kReadyLine = "/home is XFS + pquota; quotas enforced.";

// Host is what the three commands share: the runner, the project files and the quota manager.
class Host {
 public:
  // Dereferences io.Runner, so callers must rule out a null runner first; the commands do this
  // with NoRunner.
  explicit Host(IO& io)
      : runner_(*io.Runner),
        files_(io.Paths.Projects, io.Paths.Projid),
        quota_(runner_, io.Paths.Home, &files_),
        prep_(runner_, quota_, io.Paths) {}
  base::Runner& runner() { return runner_; }
  agent::quota::Manager& quota() { return quota_; }
  HomePrep& prep() { return prep_; }

 private:
  // Members are initialised in this order, and the later ones are built from the earlier: quota_
  // takes runner_ and the address of files_, and prep_ takes quota_. Reordering them would hand
  // out objects that are not yet constructed.
  base::Runner& runner_;
  agent::quota::RealFileStore files_;
  agent::quota::Manager quota_;
  HomePrep prep_;
};

// PackageLimits looks up a uid's package limits in the panel database, opened on the first
// lookup. A missing database is not created: run as root, that would leave a file the
// panel's user cannot write.
class PackageLimits {
 public:
  explicit PackageLimits(std::string db) : db_(std::move(db)) {}

  // Answers the disk limit in bytes and the inode limit, in that order. The uid is matched against
  // the account rows to find the package, and the package holds the limits. An open that fails
  // leaves store_ empty, so the next lookup tries again.
  base::Result<std::pair<int64_t, int64_t>> operator()(uint32_t uid) {
    if (!store_) {
      if (!IsFile(db_)) return base::Errorf("open store: %w", base::PathError("open", db_, ENOENT));
      auto opened = store::Store::Open(ctx_, db_);
      if (!opened) return base::Errorf("open store: %w", opened.error());
      store_ = std::move(*opened);
    }
    store::AccountRepo accounts(store_->DB());
    auto list = accounts.ListAccounts(ctx_, {});
    if (!list) return base::Errorf("list accounts: %w", list.error());
    const auto it = std::ranges::find(*list, uid, &types::Account::UID);
    if (it == list->end()) return base::Errorf("uid %d has no account row", uid);
    store::PackageRepo packages(store_->DB());
    auto pkg = packages.GetPackage(ctx_, it->PackageID);
    if (!pkg) return base::Errorf("get package %d: %w", it->PackageID, pkg.error());
    // Both limits must be positive. XFS reads a limit of 0 as no limit at all, so a package with 0
    // in either field yields an error instead of an unlimited tenant.
    if (pkg->Limits.DiskQuotaBytes <= 0 || pkg->Limits.InodeQuota <= 0)
      return base::Errorf("uid %d package has zero quota", uid);
    return std::pair<int64_t, int64_t>{pkg->Limits.DiskQuotaBytes, pkg->Limits.InodeQuota};
  }

 private:
  const base::Context ctx_;
  std::string db_;
  // Null until a lookup has opened the database, then kept for the lookups that follow.
  std::unique_ptr<store::Store> store_;
};

// Shared answer for a null io.Runner. The commands call it after flag parsing, so flag handling
// does not depend on a runner.
int NoRunner(IO& io) {
  io.Err << "host: no command runner\n";
  return 1;
}

// Prints the state of /home field by field, then the summary line, which alone decides the exit
// code. With --short the field listing is skipped and only the summary is produced.
int DoctorCmd(const std::vector<std::string>& args, IO& io) {
  bool short_form = false;
  std::string db;
  base::FlagSet flags("host doctor");
  flags.Bool(&short_form, "short", false, "emit a single line suitable for install summaries");
  flags.String(&db, "db", "/var/lib/vestrion/panel.db",
               "panel database path (only used to count untagged tenants)");
  if (auto status = ParseOrExit(flags, args, io)) return *status;
  if (io.Runner == nullptr) return NoRunner(io);
  Host host(io);
  const base::Context ctx;
  const auto report = [&] {
    auto [line, ready] = agent::hostprep::DoctorReport(ctx, host.runner(), host.quota(), io.Paths.Home);
    io.Out << line << "\n";
    // Exit 0 needs both the ready flag and the exact healthy wording; a report that is ready but
    // worded differently still exits 1.
    return ready && line == kReadyLine ? 0 : 1;
  };
  if (short_form) return report();
  auto in = agent::hostprep::InspectHomeWith(ctx, host.runner(), io.Paths.Home);
  if (!in) {
    io.Err << base::Format("doctor: inspect home: %v", in.error()) << "\n";
    return 1;
  }
  const auto yes = [](bool b) { return b ? "true" : "false"; };
  io.Out << "/home mount source: " << in->MountSource << "\n"
         << "/home filesystem:   " << in->FSType << "\n"
         << "pquota enabled:     " << yes(in->PquotaActive) << "\n"
         << "separate mount:     " << yes(in->IsSeparate) << "\n"
         << "loop-backed:        " << yes(in->LoopBacked) << "\n"
         << "tenant data:        " << (in->HomeEmpty ? "none" : "present") << "\n";
  // The tenant count is an extra: where the database is absent, does not open or the count fails,
  // the line is left out and the exit code is unaffected.
  if (IsFile(db)) {
    if (auto st = store::Store::Open(ctx, db)) {
      if (auto untagged = agent::hostprep::UntaggedUIDs(host.quota(), io.Paths.Home))
        io.Out << "untagged tenants:   " << untagged->size() << "\n";
      (void)(*st)->Close();
    }
  }
  io.Out << "\n";
  return report();
}

void PrintTagErrors(const TagReport& report, IO& io) {
  for (const base::Error& e : report.Errors) io.Err << e.Message() << "\n";
}

// LoopSize holds the flag's text, such as "5G"; PrepareHomeCmd parses it and stores the number of
// bytes in Opts.LoopSize before Prepare sees the options.
struct PrepareFlags {
  PrepareOptions Opts;
  std::string LoopSize;
  bool Reboot = false;
  bool Quiet = false;
  std::string DB;
};

// Runs Prepare under the lock and acts on the outcome it names: two outcomes lead to tagging, one
// may lead to a reboot, and the others only print their message.
int PrepareHomeCmd(const std::vector<std::string>& args, IO& io) {
  PrepareFlags f;
  base::FlagSet flags("host prepare-home");
  flags.Bool(&f.Opts.AutoSafeOnly, "auto-safe-only", false, "only run fully non-destructive auto-fixes");
  flags.Bool(&f.Opts.Loop, "loop", false, "fall back to a loop-mounted XFS image when needed");
  flags.String(&f.LoopSize, "loop-size", "5G", "size of the loop image (e.g. 5G, 10G, 500M)");
  flags.String(&f.Opts.LoopPath, "loop-path", io.Paths.DefaultImage(), "where to write the loop image");
  flags.Bool(&f.Opts.MoveExisting, "yes", false, "accept migrating existing /home into the loop image");
  flags.Bool(&f.Reboot, "reboot", false, "reboot after patching fstab when XFS needs it");
  flags.Bool(&f.Quiet, "quiet", false, "suppress informational output");
  flags.String(&f.DB, "db", "/var/lib/vestrion/panel.db", "panel database path (for tag back-fill)");
  if (auto status = ParseOrExit(flags, args, io)) return *status;
  // Parsed even without --loop, so a bad size ends the command with 2 before the host is touched.
  // The default "5G" becomes 5 * 2^30 = 5368709120 bytes.
  auto size = ParseHumanSize(f.LoopSize);
  if (!size) {
    io.Err << base::Format("bad --loop-size: %v", size.error()) << "\n";
    return 2;
  }
  f.Opts.LoopSize = *size;
  if (io.Runner == nullptr) return NoRunner(io);
  Host host(io);
  // Taken before Prepare and held in a local of the whole function, so the tagging further down
  // falls under it too. tag-existing-projects takes the same lock.
  auto lock = host.prep().Lock();
  if (!lock) {
    io.Err << base::Format("prepare-home: %v", lock.error()) << "\n";
    return 1;
  }
  const base::Context ctx;
  auto result = host.prep().Prepare(ctx, f.Opts);
  if (!result) {
    // A refusal to act is not reported as an error message: the doctor's summary line goes to
    // standard output, even with --quiet, and the exit code is 1.
    if (result.error().Is(ErrNotSafe)) {
      io.Out << agent::hostprep::DoctorReport(ctx, host.runner(), host.quota(), io.Paths.Home).first << "\n";
      return 1;
    }
    io.Err << base::Format("prepare-home: %v", result.error()) << "\n";
    return 1;
  }
  if (!f.Quiet) io.Out << result->Message << "\n";
  // These outcomes are the ones after which directories are tagged in the same run. Tagging needs
  // the limits from the panel database, so it is left out where that file does not exist. Tagging
  // errors do not alter the exit code here.
  if ((result->Outcome == "loop-mounted" || result->Outcome == "fstab-edit-remounted") && IsFile(f.DB)) {
    PackageLimits limits(f.DB);
    // PackageLimits owns a unique_ptr and cannot be copied, so it is passed by reference; it must
    // outlive the call, and the store it opens is reused from one uid to the next.
    const TagReport report = host.prep().TagExistingProjects(ctx, std::ref(limits));
    if (!f.Quiet) {
      if (!report.Tagged.empty())
        io.Out << base::Format("tagged %d existing tenant directories with their project IDs.",
                               report.Tagged.size())
               << "\n";
      PrintTagErrors(report, io);
    }
  }
  // Without --reboot, a needed reboot counts as success: the message from Prepare has been printed
  // unless --quiet was given, and the command exits 0.
  if (result->Outcome == "needs-reboot" && f.Reboot) {
    // Flushed because the reboot may end this process before buffered output is written.
    io.Out << "rebooting now (--reboot was passed)…\n" << std::flush;
    auto run = io.Runner->Run(ctx, {.Argv = {"systemctl", "reboot"}});
    // Folds two failures into one: systemctl could not be run, or it ran and exited with an error.
    // Only in the second case is there an exit status to ask.
    base::Error err = run ? run->ExitErr() : run.error();
    if (err) {
      io.Err << base::Format("reboot: %v", err) << "\n";
      return 1;
    }
  }
  return 0;
}

// Tags the directories under the same lock as prepare-home. Unlike there, a tagging error makes
// the exit code 1, and --quiet hides the messages but not that code.
int TagExistingCmd(const std::vector<std::string>& args, IO& io) {
  std::string db;
  bool quiet = false;
  base::FlagSet flags("host tag-existing-projects");
  flags.String(&db, "db", "/var/lib/vestrion/panel.db", "panel database path");
  flags.Bool(&quiet, "quiet", false, "suppress informational output");
  if (auto status = ParseOrExit(flags, args, io)) return *status;
  if (io.Runner == nullptr) return NoRunner(io);
  Host host(io);
  auto lock = host.prep().Lock();
  if (!lock) {
    io.Err << base::Format("tag-existing-projects: %v", lock.error()) << "\n";
    return 1;
  }
  PackageLimits limits(db);
  const TagReport report = host.prep().TagExistingProjects(base::Context(), std::ref(limits));
  if (!quiet) {
    io.Out << base::Format("tagged %d tenant directories.", report.Tagged.size()) << "\n";
    PrintTagErrors(report, io);
  }
  (void)host.prep().ClearPendingSentinel();
  return report.Errors.empty() ? 0 : 1;
}

}  // namespace

// Turns a size such as "500M" into bytes: the last letter picks a power of 1024 and the rest must
// be a whole number. "500M" gives 500 * 2^20 = 524288000, and "4096" without a suffix is taken as
// bytes. "5GB" fails, since B is no known suffix and the number parser is then given the whole
// text.
base::Result<uint64_t> ParseHumanSize(std::string_view text) {
  text = base::Trim(text);
  if (text.empty()) return base::New("empty");
  uint64_t unit = 1;
  switch (text.back()) {
    case 'K':
    case 'k':
      unit = uint64_t{1} << 10;
      break;
    case 'M':
    case 'm':
      unit = uint64_t{1} << 20;
      break;
    case 'G':
    case 'g':
      unit = uint64_t{1} << 30;
      break;
    case 'T':
    case 't':
      unit = uint64_t{1} << 40;
      break;
    default:
      break;
  }
  // A unit of 1 means no suffix was found, because each suffix sets a larger one; only then does
  // the last character belong to the number.
  if (unit != 1) text.remove_suffix(1);
  // The second trim removes a space left between number and suffix, so "5 G" is accepted.
  text = base::Trim(text);
  // Parsed as signed so that "-3G" reaches the check below and is told that it must be positive.
  auto n = base::ParseInt<int64_t>(text);
  if (!n) return base::Errorf("parse %q: %v", text, n.error());
  if (*n <= 0) return base::New("must be positive");
  // A size past 64 bits would wrap into a small one.
  const auto value = static_cast<uint64_t>(*n);
  // Dividing the limit avoids the overflow that multiplying first would risk. For T the quotient
  // is 8388607, so "8388607T" passes and "8388608T", which is 2^63, is refused. The result
  // therefore also fits a signed 64-bit integer.
  if (value > static_cast<uint64_t>(INT64_MAX) / unit)
    return base::Errorf("parse %q: %v", text, base::ErrRange);
  return value * unit;
}

// Strips the subcommand name and passes on the rest. A missing or unknown name prints the usage to
// the error stream and returns 2.
int HostCmd(const std::vector<std::string>& args, IO& io) {
  if (args.empty()) {
    io.Err << kHostUsage;
    return 2;
  }
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args.front() == "doctor") return DoctorCmd(rest, io);
  if (args.front() == "prepare-home") return PrepareHomeCmd(rest, io);
  if (args.front() == "tag-existing-projects") return TagExistingCmd(rest, io);
  io.Err << base::Format("unknown host subcommand %q", args.front()) << "\n" << kHostUsage;
  return 2;
}

}  // namespace vestrion::vestrionctl
