#include "agent/groups/rspamd/manager.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "pkg/base/crypto.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "pkg/types/text.h"
#include "pkg/types/validate.h"

namespace vestrion::agent::rspamd {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMarker = "# Managed by vestrion-agent. Do not edit by hand.\n";
constexpr std::string_view kPackage = "rspamd";
constexpr std::string_view kWhitelistFile = "whitelist.map";
constexpr std::string_view kBlacklistFile = "blacklist.map";
constexpr std::string_view kControllerFile = "worker-controller.inc";
// rspamd's user, and Postfix's group, which alone reaches the milter's socket with root.
constexpr std::string_view kUser = "_rspamd";
constexpr std::string_view kPostfixGroup = "postfix";
// One key per recipient: the recipients' domains, lower-cased and joined, then the sender's
// domain. Mail for several domains gives a joined text that no key holds, so no domain's
// list weighs on another domain's copy of it.
constexpr std::string_view kSelector = "rcpts('smtp'):domain.lower.uniq.join(',');from('smtp'):domain.lower";

std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

base::Error RunErr(const base::Result<base::CommandResult>& r) {
  return r ? r->ExitErr() : r.error();
}

std::string Stderr(const base::Result<base::CommandResult>& r) {
  return r ? std::string(base::Trim(r->StderrData)) : std::string();
}

std::string ListFile(const std::vector<std::string>& entries) {
  std::string out;
  for (const std::string& e : entries) {
    out += e;
    out += '\n';
  }
  return out;
}

std::string MultimapRule(std::string_view name, std::string_view maps_dir, std::string_view keys,
                         std::string_view score, std::string_view description) {
  return base::Format(
      "%s {\n"
      "  type = \"selector\";\n"
      "  selector = \"%s\";\n"
      "  delimiter = \":\";\n"
      "  map = \"file://%s/%s\";\n"
      "  symbol = \"%s\";\n"
      "  score = %s;\n"
      "  description = \"%s\";\n"
      "}\n",
      name, kSelector, maps_dir, keys, name, score, description);
}

// Keys gives the sorted keys of every domain's list held in file under dir.
base::Result<std::set<std::string>> KeysOf(const std::string& dir, std::string_view file) {
  std::set<std::string> keys;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string domain = entry.path().filename().string();
    std::error_code type_ec;
    if (!entry.is_directory(type_ec) || types::ValidateDomainName(domain)) continue;
    auto text = base::ReadFile(entry.path().string() + "/" + std::string(file));
    if (!text) continue;  // a domain half-written by another writer: its next write adds it
    for (std::string_view line : types::text::SplitN(*text, '\n', std::string_view::npos)) {
      if (!base::Trim(line).empty()) keys.insert(KeyOf(domain, line));
    }
  }
  if (ec && ec != std::errc::no_such_file_or_directory)
    return base::Errorf("rspamd: read maps dir: %s", ec.message());
  return keys;
}

// SocketLine is a worker's bind_socket setting: a unix socket that rspamd makes with mode.
// No owner: rspamd would give the socket its owner's group too, and the milter's must keep
// Postfix's, which the set-group-ID directory gives it.
std::string SocketLine(std::string_view dir, std::string_view name, std::string_view mode) {
  return base::Format("bind_socket = \"%s/%s mode=%s\";\n", dir, name, mode);
}

}  // namespace

std::string RenderWorkerProxy(std::string_view socket_dir) {
  return base::Format(
      "%s"
      "# Postfix-facing milter endpoint. milter mode rewrites the message\n"
      "# headers/body in-place so postfix sees rspamd's verdict without an\n"
      "# extra hop.\n"
      "milter = yes;\n"
      "timeout = 120s;\n"
      "upstream \"local\" {\n"
      "  default = yes;\n"
      "  self_scan = yes;\n"
      "}\n"
      "# Postfix's group reaches it, through the directory.\n"
      "%s",
      kMarker, SocketLine(socket_dir, "milter.sock", "0660"));
}

std::string RenderWorkerNormal(std::string_view run_dir) {
  return base::Format(
      "%s"
      "# The scanner, for root's rspamc (-h %s/normal.sock).\n"
      "%s",
      kMarker, run_dir, SocketLine(run_dir, "normal.sock", "0600"));
}

std::string RenderWorkerController(std::string_view password, std::string_view run_dir) {
  return base::Format(
      "%s"
      "%s"
      "password = \"%s\";\n"
      "enable_password = \"%s\";\n",
      kMarker, SocketLine(run_dir, "controller.sock", "0600"), password, password);
}

std::string RenderControllerOverride() {
  return base::Format(
      "%s"
      "# No address is trusted without the password: every local process, tenants' included,\n"
      "# connects from loopback.\n"
      "secure_ip = [];\n",
      kMarker);
}

std::string RenderClassifierBayes() {
  return base::Format(
      "%s"
      "tokenizer {\n"
      "  name = \"osb\";\n"
      "}\n"
      "backend = \"sqlite3\";\n"
      "cache {\n"
      "  backend = \"sqlite3\";\n"
      "}\n"
      "min_tokens = 11;\n"
      "autolearn = true;\n"
      "per_user = true;\n"
      "statfile {\n"
      "  symbol = \"BAYES_HAM\";\n"
      "  spam = false;\n"
      "}\n"
      "statfile {\n"
      "  symbol = \"BAYES_SPAM\";\n"
      "  spam = true;\n"
      "}\n",
      kMarker);
}

std::string RenderMultimap(std::string_view maps_dir) {
  return base::Format(
             "%s"
             "# Per-recipient-domain whitelist + blacklist. Files are written by\n"
             "# the panel via the agent RPC RenderRspamdMaps, one dir per domain at\n"
             "# %s/<domain>/{whitelist,blacklist}.map.\n"
             "# The agent folds them into <recipient domain>:<sender domain> keys, so a\n"
             "# domain's lists apply only to mail for that domain.\n",
             kMarker, maps_dir) +
         MultimapRule("LOCAL_WL_DOMAIN", maps_dir, kWhitelistKeys, "-10.0",
                      "Per-domain whitelist (panel-managed)") +
         MultimapRule("LOCAL_BL_DOMAIN", maps_dir, kBlacklistKeys, "10.0",
                      "Per-domain blacklist (panel-managed)");
}

std::string RenderActions() {
  return base::Format(
      "%s"
      "reject = 15;\n"
      "add_header = 6;\n"
      "greylist = null;\n",
      kMarker);
}

base::Error CheckEntry(std::string_view entry) {
  const bool control = std::ranges::any_of(entry, [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
  if (control) return base::Errorf("rspamd: list entry %q holds a control character", entry);
  return {};
}

std::string KeyOf(std::string_view domain, std::string_view entry) {
  std::string_view sender = base::Trim(entry);
  if (sender.starts_with('@')) sender.remove_prefix(1);
  return base::AsciiLower(domain) + ":" + base::AsciiLower(sender);
}

Manager::Manager(base::Runner& runner, Paths paths) : runner_(runner), paths_(std::move(paths)) {}

void Manager::RunIgnored(const base::Context& ctx, std::vector<std::string> argv) {
  (void)runner_.Run(ctx, {.Argv = std::move(argv)});
}

base::Result<std::string> Manager::EnsureControllerPassword() {
  if (auto stored = base::ReadFile(paths_.ControllerPasswordPath)) {
    const std::string_view password = base::Trim(*stored);
    if (!password.empty()) return std::string(password);
  }
  auto raw = base::RandomBytes(32);
  if (!raw) return base::Errorf("rspamd: generate controller password: %w", raw.error());
  std::string password = base::HexEncode(*raw);
  if (auto made = base::MkdirAll(DirOf(paths_.ControllerPasswordPath), 0755); !made)
    return base::Errorf("rspamd: mkdir state dir: %w", made.error());
  if (auto wrote = base::WriteFileAtomic(paths_.ControllerPasswordPath, password + "\n", {.Mode = 0600});
      !wrote)
    return base::Errorf("rspamd: write controller password: %w", wrote.error());
  return password;
}

base::Result<bool> Manager::WriteController(const base::Context& ctx) {
  auto password = EnsureControllerPassword();
  if (!password) return password.error();
  for (const std::string* dir : {&paths_.LocalConfDir, &paths_.OverrideConfDir}) {
    if (auto made = base::MkdirAll(*dir, 0755); !made)
      return base::Errorf("rspamd: mkdir %s: %w", *dir, made.error());
  }
  const std::string local = paths_.LocalConfDir + "/" + std::string(kControllerFile);
  auto wrote =
      base::WriteFileIfChanged(local, RenderWorkerController(*password, paths_.RunDir), {.Mode = 0640});
  if (!wrote) return base::Errorf("rspamd: write %s: %w", local, wrote.error());
  // The file holds the password: root writes it, rspamd's group alone may read it.
  RunIgnored(ctx, {"chgrp", std::string(kUser), local});
  const std::string override_path = paths_.OverrideConfDir + "/" + std::string(kControllerFile);
  auto cleared = base::WriteFileIfChanged(override_path, RenderControllerOverride(), {.Mode = 0644});
  if (!cleared) return base::Errorf("rspamd: write %s: %w", override_path, cleared.error());
  return *wrote || *cleared;
}

base::Result<void> Manager::RunChecked(const base::Context& ctx, std::vector<std::string> argv,
                                       std::string_view what) {
  auto r = runner_.Run(ctx, {.Argv = std::move(argv)});
  if (base::Error err = RunErr(r)) return base::Errorf("rspamd: %s: %w (%s)", what, err, Stderr(r));
  return {};
}

base::Result<bool> Manager::WriteWorkers(const base::Context& ctx) {
  const std::string& dir = paths_.SocketDir;
  if (auto made = base::MkdirAll(dir, 0750); !made)
    return base::Errorf("rspamd: mkdir socket dir: %w", made.error());
  const std::string owner = std::string(kUser) + ":" + std::string(kPostfixGroup);
  if (auto r = RunChecked(ctx, {"chown", owner, dir}, "chown socket dir"); !r) return r.error();
  if (auto r = RunChecked(ctx, {"chmod", "2750", dir}, "chmod socket dir"); !r) return r.error();
  auto changed = WriteController(ctx);
  if (!changed) return changed;
  const struct {
    std::string_view Name;
    std::string Text;
  } workers[] = {
      {"worker-proxy.inc", RenderWorkerProxy(paths_.SocketDir)},
      {"worker-normal.inc", RenderWorkerNormal(paths_.RunDir)},
  };
  bool any = *changed;
  for (const auto& w : workers) {
    auto wrote =
        base::WriteFileIfChanged(paths_.LocalConfDir + "/" + std::string(w.Name), w.Text, {.Mode = 0644});
    if (!wrote) return base::Errorf("rspamd: write %s: %w", w.Name, wrote.error());
    any = any || *wrote;
  }
  return any;
}

base::Result<void> Manager::Install(const base::Context& ctx) {
  const std::lock_guard lock(mu_);
  if (RunErr(runner_.Run(ctx, {.Argv = {"dpkg", "-s", std::string(kPackage)}}))) {
    auto apt = runner_.Run(ctx, {.Argv = {"apt-get", "install", "-y", std::string(kPackage)},
                                 .Env = {"DEBIAN_FRONTEND=noninteractive"}});
    if (base::Error err = RunErr(apt))
      return base::Errorf("rspamd: apt-get install: %w (%s)", err, Stderr(apt));
  }
  auto workers = WriteWorkers(ctx);
  if (!workers) return workers.error();
  if (auto made = base::MkdirAll(paths_.MapsDir, 0755); !made)
    return base::Errorf("rspamd: mkdir maps dir: %w", made.error());

  const struct {
    std::string_view Name;
    std::string Text;
  } files[] = {
      {"classifier-bayes.conf", RenderClassifierBayes()},
      {"multimap.conf", RenderMultimap(paths_.MapsDir)},
      {"actions.conf", RenderActions()},
  };
  bool changed = *workers;
  for (const auto& f : files) {
    const std::string path = paths_.LocalConfDir + "/" + std::string(f.Name);
    auto wrote = base::WriteFileIfChanged(path, f.Text, {.Mode = 0644});
    if (!wrote) return base::Errorf("rspamd: write %s: %w", f.Name, wrote.error());
    changed = changed || *wrote;
  }
  // The maps the multimap rules name exist before rspamd first reads them.
  if (auto keys = RebuildKeys(); !keys) return keys;

  RunIgnored(ctx, {"chgrp", "-R", std::string(kUser), paths_.MapsDir});
  RunIgnored(ctx, {"chmod", "-R", "g+rX", paths_.MapsDir});
  RunIgnored(ctx, {"systemctl", "enable", "rspamd"});
  if (!changed) {
    RunIgnored(ctx, {"systemctl", "start", "rspamd"});
    return {};
  }
  return RunChecked(ctx, {"systemctl", "restart", std::string(kPackage)}, "restart");
}

bool Manager::Ours() const {
  auto current = base::ReadFile(paths_.LocalConfDir + "/" + std::string(kControllerFile));
  return current && current->starts_with(kMarker);
}

base::Result<bool> Manager::Repair(const base::Context& ctx) {
  const std::lock_guard lock(mu_);
  if (!Ours()) return false;
  auto changed = WriteWorkers(ctx);
  if (!changed || !*changed) return changed;
  // A stopped rspamd reads the files when it starts; a running one starts again on its new
  // sockets (a reload would leave the sockets it listens on).
  auto active = runner_.Run(ctx, {.Argv = {"systemctl", "is-active", std::string(kPackage)}});
  if (RunErr(active) || base::Trim(active->StdoutData) != "active") return true;
  if (auto r = RunChecked(ctx, {"systemctl", "restart", std::string(kPackage)}, "restart"); !r)
    return r.error();
  return true;
}

base::Result<void> Manager::RebuildKeys() {
  for (const auto& [list, keys_file] :
       {std::pair{kWhitelistFile, kWhitelistKeys}, std::pair{kBlacklistFile, kBlacklistKeys}}) {
    auto keys = KeysOf(paths_.MapsDir, list);
    if (!keys) return keys.error();
    std::string text;
    for (const std::string& key : *keys) text += key + "\n";
    const std::string path = paths_.MapsDir + "/" + std::string(keys_file);
    if (auto wrote = base::WriteFileIfChanged(path, text, {.Mode = 0644}); !wrote)
      return base::Errorf("rspamd: write %s: %w", keys_file, wrote.error());
  }
  return {};
}

base::Result<void> Manager::RenderMaps(const base::Context& /*ctx*/, std::string_view domain,
                                       const std::vector<std::string>& whitelist,
                                       const std::vector<std::string>& blacklist) {
  if (domain.empty()) return base::New("rspamd: domain required");
  if (base::Error err = types::ValidateDomainName(domain)) return err;
  for (const auto* list : {&whitelist, &blacklist}) {
    for (const std::string& entry : *list) {
      if (base::Error err = CheckEntry(entry)) return err;
    }
  }
  const std::lock_guard lock(mu_);
  const std::string dir = paths_.MapsDir + "/" + std::string(domain);
  if (auto made = base::MkdirAll(dir, 0755); !made)
    return base::Errorf("rspamd: mkdir %s: %w", dir, made.error());
  if (auto wrote = base::WriteFileIfChanged(dir + "/" + std::string(kWhitelistFile), ListFile(whitelist));
      !wrote)
    return base::Errorf("rspamd: write whitelist: %w", wrote.error());
  if (auto wrote = base::WriteFileIfChanged(dir + "/" + std::string(kBlacklistFile), ListFile(blacklist));
      !wrote)
    return base::Errorf("rspamd: write blacklist: %w", wrote.error());
  return RebuildKeys();
}

base::Result<void> Manager::RemoveDomainMaps(const base::Context& /*ctx*/, std::string_view domain) {
  if (domain.empty()) return {};
  if (base::Error err = types::ValidateDomainName(domain)) return err;
  const std::lock_guard lock(mu_);
  std::error_code ec;
  fs::remove_all(paths_.MapsDir + "/" + std::string(domain), ec);
  if (ec) return base::Errorf("rspamd: remove %s maps: %s", domain, ec.message());
  return RebuildKeys();
}

StatusReport Manager::Status(const base::Context& ctx) {
  if (RunErr(runner_.Run(ctx, {.Argv = {"dpkg", "-s", std::string(kPackage)}}))) return {};
  auto active = runner_.Run(ctx, {.Argv = {"systemctl", "is-active", std::string(kPackage)}});
  return {.Installed = true, .Active = !RunErr(active) && base::Trim(active->StdoutData) == "active"};
}

}  // namespace vestrion::agent::rspamd
