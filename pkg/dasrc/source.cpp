/*
 * Puts two transports, SSH and the DirectAdmin API, behind one source that probes a server, lists
 * its accounts and streams a user's backup. For an SSH backup the user name is quoted into a shell
 * command, a connection runs it, and its standard output becomes the byte stream the caller reads.
 * The command's exit status comes out only when that stream is closed, so a caller must read to
 * the end and then check Close. Listing goes through the API alone, while streaming tries SSH
 * first where the preference allows it and falls back to the API.
 */
#include <utility>

#include "pkg/base/strings.h"
#include "pkg/dasrc/dasrc.h"

namespace vestrion::dasrc {

// The user's backup is made by DirectAdmin's own program into the reseller's backup
// directory, then copied out and removed, so nothing of it stays behind on the server.
// The script holds no single quote: it travels inside one.
const std::string_view kBuiltinBackupCommand =
    "sh -c 'set -eu\n"
    "USER=\"$1\"\n"
    "USERCONF=\"/usr/local/directadmin/data/users/$USER/user.conf\"\n"
    "if [ ! -f \"$USERCONF\" ]; then\n"
    "  echo \"dasrc: user.conf for $USER not found at $USERCONF\" >&2\n"
    "  exit 2\n"
    "fi\n"
    "RESELLER=$(grep -m1 \"^creator=\" \"$USERCONF\" | cut -d= -f2 || true)\n"
    "[ -n \"$RESELLER\" ] || RESELLER=admin\n"
    "DIR=\"/home/$RESELLER/user_backups\"\n"
    "mkdir -p \"$DIR\"\n"
    "/usr/local/directadmin/scripts/backup_user.sh \"$USER\" >&2\n"
    "FILE=$(ls -1t \"$DIR\"/user.\"$RESELLER\".\"$USER\".tar.* 2>/dev/null | head -n 1 || true)\n"
    "if [ -z \"$FILE\" ]; then\n"
    "  echo \"dasrc: backup_user.sh produced no output under $DIR\" >&2\n"
    "  exit 3\n"
    "fi\n"
    "cat \"$FILE\"\n"
    "rm -f \"$FILE\"' -- {user}";

namespace {

// Copies the text between matches and puts the new text in place of each one. The search goes on
// after the match in the input, so a replacement that itself holds {user} is not expanded again.
// The pattern must not be empty, since pos would then stop moving and the loop would not end.
std::string ReplaceAll(std::string_view text, std::string_view from, const std::string& to) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    const size_t at = text.find(from, pos);
    if (at == std::string_view::npos) break;
    out.append(text.substr(pos, at - pos));
    out += to;
    pos = at + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

// --- Streams ---------------------------------------------------------------------------

base::Result<size_t> BackupStream::Read(std::span<char> buf) {
  if (closed_) return base::New("ssh: read after close");
  return cmd_->Read(buf);
}

base::Result<void> BackupStream::Close() {
  if (closed_) return {};
  // Set before the command is closed, so a failed close is reported once and a second Close
  // returns success.
  closed_ = true;
  // A script that fails still ends its output like a finished one; the exit status and standard
  // error turn up here.
  if (auto ok = cmd_->Close(); !ok)
    return base::Errorf("ssh: backup exited: %w: %s", ok.error(), cmd_->Stderr());
  return {};
}

std::string BackupStream::Stderr() const {
  return cmd_->Stderr();
}

// --- SSH client ------------------------------------------------------------------------

sshexec::DialSpec SSHClient::Spec() const {
  return sshexec::DialSpec{.Hostname = Hostname,
                           .Port = Port,
                           .User = User,
                           .PrivateKeyPEM = PrivateKeyPEM,
                           .PinnedHostKeyFP = PinnedHostKeyFP,
                           .Dial = Dial};
}

std::string SSHClient::Command(std::string_view user) const {
  const std::string_view tmpl =
      BackupCommand.empty() ? kBuiltinBackupCommand : std::string_view(BackupCommand);
  // The placeholder stands bare in the template because the quoting comes with the value: o'brien
  // goes in as 'o'\''brien'. In the built-in command the shell takes -- as $0 and the user as $1.
  return ReplaceAll(tmpl, "{user}", sshexec::ShellQuote(user));
}

base::Result<SSHProbeResult> SSHClient::Probe(const base::Context& ctx) {
  // captured_ keeps the host key seen even when a pin mismatch ends the connection, which lets
  // Source::Probe report it after a failure.
  auto conn = sshexec::Connect(ctx, Spec(), captured_);
  if (!conn) return conn.error();
  std::string out;
  if (auto ok = sshexec::RunCombined(**conn, std::string(kProbeCommand), out); !ok) return ok.error();
  auto lines = sshexec::ProbeLines(out);
  if (!lines) return lines.error();
  SSHProbeResult r{.Whoami = std::move(lines->first)};
  // The word MISSING stands for no script, and the caller gets an empty path for it.
  if (lines->second != "MISSING") r.BackupScript = std::move(lines->second);
  return r;
}

base::Result<std::unique_ptr<BackupStream>> SSHClient::StreamBackup(const base::Context& ctx,
                                                                    std::string_view user) {
  if (user.empty()) return base::New("ssh: user required");
  auto conn = sshexec::Connect(ctx, Spec(), captured_);
  if (!conn) return conn.error();
  auto cmd = sshexec::CommandStream::Start(std::move(*conn), Command(user), "start backup command");
  if (!cmd) return cmd.error();
  return std::make_unique<BackupStream>(std::move(*cmd));
}

// --- Source ----------------------------------------------------------------------------

base::Result<ProbeResult> Source::Probe(const base::Context& ctx) {
  if (!API) return base::New("dasrc: API client is required");
  auto version = API->Probe(ctx);
  if (!version) return base::Errorf("api probe: %w", version.error());
  ProbeResult r{.APIVersion = std::move(*version), .APITLSFingerprint = API->CapturedTLSFingerprint()};
  if (SSH) {
    // An SSH failure is not the probe's: the key seen (if any) is what the caller needs.
    if (auto s = SSH->Probe(ctx)) {
      r.SSHWhoami = std::move(s->Whoami);
      r.SSHBackupScript = std::move(s->BackupScript);
    }
    r.SSHHostFingerprint = SSH->CapturedHostKeyFP();
  }
  return r;
}

base::Result<std::vector<RemoteAccount>> Source::ListAccounts(const base::Context& ctx) {
  if (!API) return base::New("dasrc: API client required for account enumeration");
  return API->ListUsers(ctx);
}

base::Result<std::vector<RemotePackage>> Source::ListPackages(const base::Context& ctx) {
  if (!API) return base::New("dasrc: API client required for package enumeration");
  return API->ListPackages(ctx);
}

base::Result<std::unique_ptr<archive::ByteSource>> Source::StreamArchive(const base::Context& ctx,
                                                                         std::string_view user) {
  if ((PreferredTransport.empty() || PreferredTransport == "ssh") && SSH) {
    // Only a failure to start the backup reaches the fallback. Once the stream is handed out, a
    // failing script shows up in its Close and the API is not tried.
    auto s = SSH->StreamBackup(ctx, user);
    if (s) return std::unique_ptr<archive::ByteSource>(std::move(*s));
    if (!API) return base::Errorf("ssh streamer failed and no API fallback: %w", s.error());
  }
  if (API) return API->StreamBackup(ctx, Scope, Creator, user, kAPIPoll);
  return base::New("dasrc: no transport available");
}

}  // namespace vestrion::dasrc
