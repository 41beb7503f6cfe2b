// The panel's own migration sources: a registered server's API client and, when it has SSH
// credentials, its SSH client, with the sealed credentials opened by the backup key.
#include <memory>
#include <string>
#include <utility>

#include "panel/internal/jobs/kinds_migrations.h"
#include "panel/internal/services/backupkey/backupkey.h"
#include "pkg/dasrc/dasrc.h"
#include "pkg/whmsrc/whmsrc.h"

namespace vestrion::jobs {
namespace {

// Open decrypts a sealed credential into text.
base::Result<std::string> Open(const backupkey::Material& key, const std::vector<uint8_t>& sealed) {
  auto plain = key.Decrypt(sealed);
  if (!plain) return plain.error();
  // The text is copied out because the decrypted buffer is a local that ends with this call. A
  // failed decrypt goes back as it is; the callers add which credential it was.
  return std::string(base::AsText(*plain));
}

// Adapted hands a source of either kind to the kinds.
template <typename S>
class Adapted final : public MigrationSource {
 public:
  explicit Adapted(S source) : source_(std::move(source)) {}
  base::Result<std::unique_ptr<archive::ByteSource>> StreamArchive(const base::Context& ctx,
                                                                   std::string_view user) override {
    return source_.StreamArchive(ctx, user);
  }
  Fingerprints Captured() const override {
    Fingerprints out;
    // The member is chosen at compile time: a source type with an API member, such as
    // dasrc::Source, takes this branch, and whmsrc::Source takes the other. Since S is a template
    // parameter, the branch not taken is never instantiated, so it may name a member that S lacks.
    if constexpr (requires { source_.API; }) {
      if (source_.API) out.TLS = source_.API->CapturedTLSFingerprint();
    } else {
      if (source_.WHM) out.TLS = source_.WHM->CapturedTLSFingerprint();
    }
    // SSH is null for a server without SSH credentials, and SSHHost then keeps its default.
    if (source_.SSH) out.SSHHost = source_.SSH->CapturedHostKeyFP();
    return out;
  }

 private:
  S source_;
};

// SSHOf is the SSH side of a server, when it has a key and a user.
template <typename Client, typename Row>
base::Result<std::unique_ptr<Client>> SSHOf(const Row& row, const backupkey::Material& key) {
  const auto& s = row.Server;
  // A missing key or user is no error: the result succeeds and holds a null client. Callers must
  // therefore test the result for failure and, separately, the pointer for presence.
  if (row.SSHKeyEnc.empty() || s.SSHUser.empty()) return nullptr;
  auto pem = Open(key, row.SSHKeyEnc);
  // A key that is stored but can't be opened fails the whole build, so a server set up for SSH
  // doesn't silently become one without it.
  if (!pem) return base::Errorf("decrypt ssh key: %w", pem.error());
  auto c = std::make_unique<Client>();
  c->Hostname = s.Hostname;
  c->Port = static_cast<int>(s.SSHPort);
  c->User = s.SSHUser;
  c->PrivateKeyPEM = std::move(*pem);
  c->PinnedHostKeyFP = s.SSHHostFP;
  return c;
}

}  // namespace

// Builds the DirectAdmin source from a stored row. The login key is required and checked before
// anything is decrypted, while SSH is optional.
base::Result<dasrc::Source> buildDASource(const store::DAServerRow& row, const backupkey::Material& key) {
  const auto& s = row.Server;
  if (row.CredentialEnc.empty()) return base::New("server has no DA login key configured");
  auto login = Open(key, row.CredentialEnc);
  if (!login) return base::Errorf("decrypt login key: %w", login.error());
  dasrc::Source src;
  src.API = std::make_unique<dasrc::DAClient>();
  src.API->Hostname = s.Hostname;
  src.API->Port = static_cast<int>(s.Port);
  src.API->User = s.User;
  src.API->LoginKey = std::move(*login);
  src.API->PinnedTLSFingerprint = s.TLSFingerprint;
  src.PreferredTransport = s.PreferredTransport;
  src.Creator = s.Creator;
  src.Scope = s.Scope;
  auto ssh = SSHOf<dasrc::SSHClient>(row, key);
  // This tests the result, not the pointer: a null client passes and leaves src.SSH empty.
  if (!ssh) return ssh.error();
  src.SSH = std::move(*ssh);
  return src;
}

// Follows the same steps as buildDASource with an API token in place of the login key; the row's
// server gives no Creator or Scope here.
base::Result<whmsrc::Source> buildSource(const store::WHMServerRow& row, const backupkey::Material& key) {
  const auto& s = row.Server;
  if (row.CredentialEnc.empty()) return base::New("server has no WHM API token configured");
  auto token = Open(key, row.CredentialEnc);
  if (!token) return base::Errorf("decrypt token: %w", token.error());
  whmsrc::Source src;
  src.WHM = std::make_unique<whmsrc::WHMClient>();
  src.WHM->Hostname = s.Hostname;
  src.WHM->Port = static_cast<int>(s.Port);
  src.WHM->User = s.User;
  src.WHM->Token = std::move(*token);
  src.WHM->PinnedTLSFingerprint = s.TLSFingerprint;
  src.PreferredTransport = s.PreferredTransport;
  auto ssh = SSHOf<whmsrc::SSHClient>(row, key);
  if (!ssh) return ssh.error();
  src.SSH = std::move(*ssh);
  return src;
}

// Each builder turns a row into a source and moves it into an Adapted, which owns the clients from
// then on. An error from the build is returned unchanged, so no half-built source gets out.
MigrationSourceBuilders PanelMigrationSources() {
  return {
      .DA = [](const store::DAServerRow& row,
               const backupkey::Material& key) -> base::Result<std::unique_ptr<MigrationSource>> {
        auto src = buildDASource(row, key);
        if (!src) return src.error();
        return std::make_unique<Adapted<dasrc::Source>>(std::move(*src));
      },
      .WHM = [](const store::WHMServerRow& row,
                const backupkey::Material& key) -> base::Result<std::unique_ptr<MigrationSource>> {
        auto src = buildSource(row, key);
        if (!src) return src.error();
        return std::make_unique<Adapted<whmsrc::Source>>(std::move(*src));
      },
  };
}

}  // namespace vestrion::jobs
