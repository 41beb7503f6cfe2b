/*
 * Reads accounts, packages and pkgacct archives from a remote WHM host. Source is the entry point:
 * listing goes through its WHM client, archives through its SSH client, and Probe asks both.
 * SSHClient opens a new connection per call and, for an archive, hands it to a command stream
 * wrapped in PkgacctStream. The consumer reads that stream and must then close it, because a
 * failed remote command is reported by Close.
 */
#include <utility>

#include "pkg/whmsrc/whmsrc.h"

namespace vestrion::whmsrc {

// --- Streams ---------------------------------------------------------------------------

base::Result<size_t> PkgacctStream::Read(std::span<char> buf) {
  if (closed_) return base::New("ssh: read after close");
  return cmd_->Read(buf);
}

base::Result<void> PkgacctStream::Close() {
  // A repeated Close succeeds and does nothing.
  if (closed_) return {};
  // Set before the command is closed, so a failure is returned once and a second call does not
  // close the command again.
  closed_ = true;
  // The exit status arrives here, after the data has been read, so ignoring this result could let
  // a truncated archive pass as complete.
  if (auto ok = cmd_->Close(); !ok)
    return base::Errorf("ssh: pkgacct exited: %w: %s", ok.error(), cmd_->Stderr());
  return {};
}

std::string PkgacctStream::Stderr() const {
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
  // An empty path selects the default location.
  const std::string_view path = PkgacctPath.empty() ? kDefaultPkgacct : std::string_view(PkgacctPath);
  // Both values are shell-quoted because the remote side runs the text through a shell, and "--"
  // keeps a user name starting with a dash from being taken as an option.
  return base::Format("%s -s --default -- %s", sshexec::ShellQuote(path), sshexec::ShellQuote(user));
}

base::Result<SSHProbeResult> SSHClient::Probe(const base::Context& ctx) {
  auto conn = sshexec::Connect(ctx, Spec(), captured_);
  if (!conn) return conn.error();
  std::string out;
  if (auto ok = sshexec::RunCombined(**conn, std::string(kProbeCommand), out); !ok) return ok.error();
  auto lines = sshexec::ProbeLines(out);
  if (!lines) return lines.error();
  // The second line of the probe output is either the path found or the word MISSING.
  if (lines->second == "MISSING")
    return base::New("ssh: pkgacct not found on remote — verify cPanel is installed at /scripts/pkgacct");
  return SSHProbeResult{.Whoami = std::move(lines->first), .PkgacctPath = std::move(lines->second)};
}

base::Result<std::unique_ptr<PkgacctStream>> SSHClient::StreamPkgacct(const base::Context& ctx,
                                                                      std::string_view user) {
  // Checked before connecting, so a missing name costs no network round trip.
  if (user.empty()) return base::New("ssh: user required");
  auto conn = sshexec::Connect(ctx, Spec(), captured_);
  if (!conn) return conn.error();
  // The connection is moved into the command stream, which has to keep it open after this function
  // returns.
  auto cmd = sshexec::CommandStream::Start(std::move(*conn), Command(user), "start pkgacct");
  if (!cmd) return cmd.error();
  return std::make_unique<PkgacctStream>(std::move(*cmd));
}

// --- Source ----------------------------------------------------------------------------

base::Result<ProbeResult> Source::Probe(const base::Context& ctx) {
  if (!WHM) return base::New("whmsrc: WHM client is required");
  auto version = WHM->Probe(ctx);
  if (!version) return base::Errorf("whm probe: %w", version.error());
  // The TLS fingerprint is read after the WHM probe has succeeded.
  ProbeResult r{.WHMVersion = std::move(*version), .WHMTLSFingerprint = WHM->CapturedTLSFingerprint()};
  if (SSH) {
    // An SSH failure is not the probe's: the key seen (if any) is what the caller needs.
    if (auto s = SSH->Probe(ctx)) {
      r.SSHWhoami = std::move(s->Whoami);
      r.SSHPkgacctPath = std::move(s->PkgacctPath);
    }
    // Read after the SSH probe whether or not it succeeded, while the two fields above stay empty
    // on failure.
    r.SSHHostFingerprint = SSH->CapturedHostKeyFP();
  }
  return r;
}

base::Result<std::vector<RemoteAccount>> Source::ListAccounts(const base::Context& ctx) {
  if (!WHM) return base::New("whmsrc: WHM client required for account enumeration");
  return WHM->ListAccounts(ctx);
}

base::Result<std::vector<RemotePackage>> Source::ListPackages(const base::Context& ctx) {
  if (!WHM) return base::New("whmsrc: WHM client required for package enumeration");
  return WHM->ListPackages(ctx);
}

base::Result<std::unique_ptr<archive::ByteSource>> Source::StreamArchive(const base::Context& ctx,
                                                                         std::string_view user) {
  // An empty preference counts as "ssh"; any other value skips this branch even when an SSH client
  // is set.
  if ((PreferredTransport.empty() || PreferredTransport == "ssh") && SSH) {
    auto s = SSH->StreamPkgacct(ctx, user);
    if (s) return std::unique_ptr<archive::ByteSource>(std::move(*s));
    if (!WHM) return base::Errorf("ssh streamer failed and no WHM-API fallback: %w", s.error());
  }
  if (WHM)
    return base::New(
        "whmapi: streaming pkgacct via WHM JSON-API is not implemented in v3 — configure SSH credentials on "
        "the "
        "WHM server registration to use the streaming transport");
  return base::New("whmsrc: no transport available");
}

}  // namespace vestrion::whmsrc
