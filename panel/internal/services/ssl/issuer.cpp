/*
 * Obtains a certificate for one domain from an ACME CA. Issue drives the whole path: load or
 * create the account key, register a new one, open an order, solve its authorizations by http-01,
 * wait for the order, then send a CSR for a fresh key and return PEM texts. The account key file
 * is state that concurrent issues share, so creating it never overwrites, and an issue that comes
 * second takes the key already there. FilePresenter puts the challenge answers below a web root,
 * and a guard withdraws them however solving ends.
 */
#include "panel/internal/services/ssl/issuer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "panel/internal/services/acme/client.h"
#include "panel/internal/services/acme/keys.h"
#include "pkg/base/fileutil.h"

namespace vestrion::ssl {
namespace {

// IsNew means that this call put the key on disk and so has to register it. A key read from disk
// is taken as registered until the CA says otherwise.
struct AccountKey {
  acme::ECKey Key;
  bool IsNew = false;
};

// Uses the first PEM block only and expects SEC1 bytes in it, the form that CreateAccountKey
// writes.
base::Result<acme::ECKey> ParseAccountKey(const std::string& path, std::string_view text) {
  auto block = acme::FirstPEMBlock(text);
  if (!block) return base::Errorf("ssl: account key %s: invalid PEM", path);
  auto key = acme::ECKey::FromSEC1DER(block->DER);
  if (!key) return base::Errorf("ssl: parse account key: %w", key.error());
  return key;
}

base::Result<AccountKey> CreateAccountKey(const std::string& path) {
  auto key = acme::ECKey::Generate();
  if (!key) return base::Errorf("ssl: generate account key: %w", key.error());
  auto pem = key->SEC1PEM();
  if (!pem) return base::Errorf("ssl: marshal account key: %w", pem.error());
  // Never replaces a key: an account key that exists belongs to a registered account.
  if (auto r = base::WriteNewFileAtomic(path, *pem, {.Mode = 0600}); !r) {
    if (!r.error().Is(base::ErrExist)) return base::Errorf("ssl: write account key: %w", r.error());
    // Another issue made the key first: use it and let it be the one that registers.
    auto text = base::ReadFile(path);
    if (!text) return base::Errorf("ssl: read account key: %w", text.error());
    auto theirs = ParseAccountKey(path, *text);
    if (!theirs) return theirs.error();
    // The key generated above is dropped. If the other issue has not registered yet when this one
    // places its order, the retry in AuthorizeOrder covers that.
    return AccountKey{.Key = std::move(*theirs), .IsNew = false};
  }
  return AccountKey{.Key = std::move(*key), .IsNew = true};
}

base::Result<AccountKey> LoadAccountKey(const std::string& storage) {
  if (auto r = base::MkdirAll(storage, 0700); !r)
    return base::Errorf("ssl: mkdir account dir: %w", r.error());
  const std::string path = storage + "/" + std::string(kAccountKeyFile);
  auto text = base::ReadFile(path);
  if (!text) {
    // Only a missing file leads to a new key. One that cannot be read or parsed is an error, since
    // a new key would mean a different account.
    if (text.error().Is(base::ErrNotExist)) return CreateAccountKey(path);
    return base::Errorf("ssl: read account key: %w", text.error());
  }
  auto key = ParseAccountKey(path, *text);
  if (!key) return key.error();
  return AccountKey{.Key = std::move(*key), .IsNew = false};
}

// The alphabet has neither slash nor dot, so a token cannot lead out of the challenge directory.
// Empty is refused separately: all_of is true for an empty range, and the path would then name the
// directory itself.
bool IsChallengeToken(std::string_view token) {
  return !token.empty() && std::all_of(token.begin(), token.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// CleanUpGuard withdraws a presented challenge however solving it ends.
class CleanUpGuard {
 public:
  // Keeps views, not copies, so the domain, token and key authorization must outlive the guard. In
  // Solve they do, because the guard is declared last and destroyed first.
  CleanUpGuard(Presenter& p, std::string_view domain, std::string_view token, std::string_view key_auth)
      : p_(p), domain_(domain), token_(token), key_auth_(key_auth) {}
  // A copy would withdraw the same challenge a second time.
  CleanUpGuard(const CleanUpGuard&) = delete;
  CleanUpGuard& operator=(const CleanUpGuard&) = delete;
  // A file left behind only costs disk space; it must not hide the order's own outcome.
  ~CleanUpGuard() { (void)p_.CleanUp(domain_, token_, key_auth_); }

 private:
  Presenter& p_;
  std::string_view domain_;
  std::string_view token_;
  std::string_view key_auth_;
};

}  // namespace

// curl_ takes the bundle from cfg_, as cfg has been moved from by then. That relies on cfg_ being
// declared before curl_, since members are initialised in declaration order.
ACMEIssuer::ACMEIssuer(ACMEConfig cfg, std::shared_ptr<Presenter> presenter, IssuerOptions opts)
    : cfg_(std::move(cfg)),
      presenter_(std::move(presenter)),
      opts_(opts),
      curl_(acme::HTTPOptions(cfg_.CABundle)) {}

httpclient::Client& ACMEIssuer::Http() {
  return opts_.HTTP != nullptr ? *opts_.HTTP : curl_;
}

base::Result<void> ACMEIssuer::Register(const base::Context& ctx, acme::Client& client) {
  // This bound covers registration alone; the other steps run under the caller's context.
  auto [reg_ctx, cancel] = base::WithTimeout(ctx, opts_.RegisterTimeout);
  auto url = client.Register(reg_ctx, {"mailto:" + cfg_.Email});
  if (!url) return base::Errorf("ssl: register account: %w", url.error());
  return {};
}

// Registers at most once and tries the order at most twice. With registered_now set, a missing
// account is returned as an error, because this same issue has just registered the key.
base::Result<acme::Order> ACMEIssuer::AuthorizeOrder(const base::Context& ctx, acme::Client& client,
                                                     std::string_view domain, bool registered_now) {
  const std::vector<acme::Identifier> ids = {{.Type = "dns", .Value = std::string(domain)}};
  auto order = client.AuthorizeOrder(ctx, ids);
  // A key whose first registration failed is on disk without an account at the CA; left
  // so, every later issue would fail the same way. Register it now and go on.
  if (!order && !registered_now && order.error().Is(acme::ErrAccountDoesNotExist)) {
    if (auto r = Register(ctx, client); !r) return r.error();
    order = client.AuthorizeOrder(ctx, ids);
  }
  if (!order) return base::Errorf("ssl: authorize order: %w", order.error());
  return order;
}

// The order of steps is fixed: the answer must be in place before Accept, as the CA may fetch it
// from then on, and must stay there until WaitAuthorization returns.
base::Result<void> ACMEIssuer::Solve(const base::Context& ctx, acme::Client& client,
                                     const std::string& authz_url, std::string_view domain) {
  auto authz = client.GetAuthorization(ctx, authz_url);
  if (!authz) return base::Errorf("ssl: get authorization: %w", authz.error());
  // The CA may still hold an earlier proof for the domain; then there is nothing to present or
  // withdraw.
  if (authz->Status == "valid") return {};
  const acme::Challenge* chal = nullptr;
  for (const acme::Challenge& c : authz->Challenges) {
    if (c.Type == "http-01") {
      // Points into authz, which must therefore stay alive and unchanged until the method ends.
      chal = &c;
      break;
    }
  }
  if (chal == nullptr) return base::Errorf("ssl: no http-01 challenge offered for %s", domain);
  auto key_auth = client.HTTP01KeyAuthorization(chal->Token);
  if (!key_auth) return base::Errorf("ssl: build keyAuth: %w", key_auth.error());
  if (auto r = presenter_->Present(domain, chal->Token, *key_auth); !r) {
    return base::Errorf("ssl: present challenge: %w", r.error());
  }
  // Made only after Present has succeeded, so a failed Present is not followed by CleanUp. From
  // here on, a failed Accept or wait withdraws the answer too.
  const CleanUpGuard cleanup(*presenter_, domain, chal->Token, *key_auth);
  if (auto r = client.Accept(ctx, *chal); !r) return base::Errorf("ssl: accept challenge: %w", r.error());
  if (auto r = client.WaitAuthorization(ctx, authz->URL); !r) {
    return base::Errorf("ssl: wait authorization: %w", r.error());
  }
  return {};
}

// The certificate's key exists only in memory until it is returned. If a later step fails it is
// lost, and the next call generates another; the account key stays on disk.
base::Result<IssuedCert> ACMEIssuer::Issue(const base::Context& ctx, std::string_view domain) {
  if (domain.empty()) return base::Errorf("ssl: empty domain");
  auto account = LoadAccountKey(cfg_.StoragePath);
  if (!account) return account.error();
  acme::Client client(
      Http(), account->Key,
      {.DirectoryURL = cfg_.DirectoryURL, .PollFirst = opts_.PollFirst, .PollMax = opts_.PollMax});
  if (account->IsNew) {
    if (auto r = Register(ctx, client); !r) return r.error();
  }

  auto order = AuthorizeOrder(ctx, client, domain, account->IsNew);
  if (!order) return order.error();
  // The order names a single identifier, so each authorization is solved for the same domain.
  for (const std::string& url : order->Authorizations) {
    if (auto r = Solve(ctx, client, url, domain); !r) return r.error();
  }
  // The CA takes a CSR only when the order is ready, and the finalize URL used below is read from
  // this answer.
  auto ready = client.WaitOrder(ctx, order->URL);
  if (!ready) return base::Errorf("ssl: wait order: %w", ready.error());

  auto cert_key = acme::ECKey::Generate();
  if (!cert_key) return base::Errorf("ssl: generate cert key: %w", cert_key.error());
  auto csr = acme::CreateCSR(*cert_key, domain);
  if (!csr) return base::Errorf("ssl: create CSR: %w", csr.error());
  auto ders = client.CreateOrderCert(ctx, ready->Finalize, *csr);
  if (!ders) return base::Errorf("ssl: finalize order: %w", ders.error());
  // Without this check the loop below would run zero times and the result would carry a key but no
  // certificate.
  if (ders->empty()) return base::Errorf("ssl: empty certificate chain");

  IssuedCert out;
  // An ACME chain starts with the leaf. Of three certificates the first goes to CertPEM and the
  // other two are joined in ChainPEM.
  for (size_t i = 0; i < ders->size(); ++i) {
    auto pem = acme::CertificatePEM((*ders)[i]);
    if (!pem) return base::Errorf("ssl: encode certificate: %w", pem.error());
    (i == 0 ? out.CertPEM : out.ChainPEM) += *pem;
  }
  auto key_pem = cert_key->SEC1PEM();
  if (!key_pem) return base::Errorf("ssl: marshal cert key: %w", key_pem.error());
  out.KeyPEM = std::move(*key_pem);
  return out;
}

base::Result<void> FilePresenter::Present(std::string_view, std::string_view token,
                                          std::string_view key_auth) {
  // The token names a file: nothing but the base64url alphabet may reach the path.
  if (!IsChallengeToken(token))
    return base::Errorf("ssl: challenge token %q is not base64url", std::string(token));
  const std::string dir = web_root_ + "/" + std::string(kChallengeDir);
  // The modes let a web server under another user read the answer, and the atomic write keeps it
  // from seeing half a file.
  if (auto r = base::MkdirAll(dir, 0755); !r) return base::Errorf("ssl: mkdir challenge dir: %w", r.error());
  if (auto r = base::WriteFileAtomic(dir + "/" + std::string(token), key_auth, {.Mode = 0644}); !r) {
    return base::Errorf("ssl: write challenge: %w", r.error());
  }
  return {};
}

base::Result<void> FilePresenter::CleanUp(std::string_view, std::string_view token, std::string_view) {
  if (!IsChallengeToken(token))
    return base::Errorf("ssl: challenge token %q is not base64url", std::string(token));
  const std::string path = web_root_ + "/" + std::string(kChallengeDir) + "/" + std::string(token);
  // A file that is already gone counts as withdrawn, so a repeated CleanUp succeeds.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Errorf("ssl: remove challenge: %w", base::PathError("remove", path, errno));
  }
  return {};
}

// Defaults are filled before cfg is moved into the issuer, where it is const. An empty CABundle is
// left as it is, since empty has its own meaning there.
base::Result<std::unique_ptr<ACMEIssuer>> NewIssuer(ACMEConfig cfg, std::shared_ptr<Presenter> presenter,
                                                    IssuerOptions opts) {
  if (cfg.Email.empty()) return base::Errorf("ssl: email is required for ACME registration");
  if (!presenter) return base::Errorf("ssl: presenter is required");
  if (cfg.DirectoryURL.empty()) cfg.DirectoryURL = std::string(kDefaultDirectoryURL);
  if (cfg.StoragePath.empty()) cfg.StoragePath = std::string(kDefaultStoragePath);
  return std::make_unique<ACMEIssuer>(std::move(cfg), std::move(presenter), opts);
}

}  // namespace vestrion::ssl
