/*
 * Keeps the panel reachable under its host name by pairing an nginx vhost with a certificate. Run
 * repeats a pass that reads the stored certificate and key, issues a new pair when they cannot be
 * used or end soon, and has the agent write the vhost. Order matters: without a valid certificate
 * the plain vhost is written before the CA is asked, and the HTTPS vhost only once its files
 * exist. The certificate's state is read from disk on each pass; in memory only the last error is
 * shared between threads, under a mutex.
 */
#include "panel/internal/services/panelhost/panelhost.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <optional>
#include <utility>

#include "panel/internal/services/acme/keys.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "pkg/rpc/messages_web.h"

namespace vestrion::panelhost {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// The waits after one, two, ... failures in a row; the last holds for every further one.
constexpr std::array<base::Duration, 5> kRetryDelays = {seconds(30), minutes(1), minutes(2), minutes(5),
                                                        minutes(10)};

struct X509Free {
  void operator()(X509* cert) const { ::X509_free(cert); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* key) const { ::EVP_PKEY_free(key); }
};
struct BIOFree {
  void operator()(BIO* bio) const { ::BIO_free(bio); }
};

base::Result<std::unique_ptr<X509, X509Free>> ReadCert(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return text.error();
  const auto block = acme::FirstPEMBlock(*text);
  // Only the first block is looked at: a file that starts with another block, such as a key, is
  // refused even if a certificate follows.
  if (!block || block->Type != "CERTIFICATE") return base::Errorf("%s: no certificate", path);
  const auto* der = reinterpret_cast<const unsigned char*>(block->DER.data());
  // d2i_X509 moves the pointer it is given past the bytes it read, hence the separate der.
  std::unique_ptr<X509, X509Free> cert(::d2i_X509(nullptr, &der, static_cast<long>(block->DER.size())));
  // A failed OpenSSL call leaves entries in the thread's error queue; they are cleared so that
  // later OpenSSL code does not take them for its own.
  if (!cert) {
    ::ERR_clear_error();
    return base::Errorf("%s: the certificate does not parse", path);
  }
  return cert;
}

base::Result<std::unique_ptr<EVP_PKEY, PKeyFree>> ReadKey(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return text.error();
  // The BIO reads from text's memory without a copy, so text must live longer; being declared
  // first, it is destroyed last.
  const std::unique_ptr<BIO, BIOFree> bio(::BIO_new_mem_buf(text->data(), static_cast<int>(text->size())));
  if (!bio) return base::Errorf("%s: out of memory", path);
  std::unique_ptr<EVP_PKEY, PKeyFree> key(::PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) {
    ::ERR_clear_error();
    return base::Errorf("%s: no private key", path);
  }
  return key;
}

}  // namespace

bool IsLocalName(std::string_view host) {
  constexpr std::string_view kLocal = ".localhost";
  // At least one character must stand before the suffix: app.localhost holds, localhost itself
  // does not.
  return host.size() > kLocal.size() && base::AsciiLower(host).ends_with(kLocal);
}

base::Duration RetryDelay(int failures) {
  // The clamp keeps the index inside the array: 0 failures count as 1 and give 30 s, 7 count as 5
  // and give 10 min.
  const size_t step = static_cast<size_t>(std::clamp(failures, 1, static_cast<int>(kRetryDelays.size())));
  return kRetryDelays[step - 1];
}

base::Result<base::Time> CertEnd(const std::string& cert_path, const std::string& key_path) {
  auto cert = ReadCert(cert_path);
  if (!cert) return cert.error();
  auto key = ReadKey(key_path);
  if (!key) return key.error();
  if (::X509_check_private_key(cert->get(), key->get()) != 1) {
    ::ERR_clear_error();
    return base::Errorf("%s does not hold the key of %s", key_path, cert_path);
  }
  std::tm end{};
  if (::ASN1_TIME_to_tm(::X509_get0_notAfter(cert->get()), &end) != 1) {
    return base::Errorf("%s: unreadable end of validity", cert_path);
  }
  // ASN1_TIME_to_tm fills end in UTC, so timegm is needed; mktime would shift it by the host's
  // time zone.
  return base::Time::FromUnix(::timegm(&end), 0);
}

Manager::Manager(Config cfg, ssl::Issuer& issuer, agentclient::WebInterface& agent, base::Logger logger,
                 std::shared_ptr<const base::Clock> clock)
    : cfg_(std::move(cfg)),
      issuer_(issuer),
      agent_(agent),
      logger_(std::move(logger)),
      clock_(clock ? std::move(clock) : std::make_shared<base::SystemClock>()) {}

std::string Manager::Dir() const {
  // The host name is part of the path, so after a change of name the old certificate is no longer
  // looked at and the new name gets its own.
  return (cfg_.CertDir.empty() ? std::string(kDefaultCertDir) : cfg_.CertDir) + "/" + cfg_.Hostname;
}

std::string Manager::CertPath() const {
  return Dir() + "/fullchain.pem";
}

std::string Manager::KeyPath() const {
  return Dir() + "/privkey.pem";
}

base::Error Manager::LastError() const {
  std::lock_guard lock(mu_);
  return last_err_;
}

void Manager::Run(const base::Context& ctx) {
  const base::Duration check_every =
      cfg_.CheckEvery > base::Duration::zero() ? cfg_.CheckEvery : kDefaultCheckEvery;
  int failures = 0;
  do {
    // Pass runs outside the lock, so LastError does not wait for the CA or the agent.
    auto pass = Pass(ctx);
    {
      std::lock_guard lock(mu_);
      last_err_ = pass ? base::Error() : pass.error();
    }
    // Three failures in a row wait 30 s, 1 min and 2 min; one success sets the count back to 0 and
    // the wait to check_every.
    failures = pass ? 0 : failures + 1;
  } while (!ctx.Wait(failures == 0 ? check_every : RetryDelay(failures)));
}

base::Result<void> Manager::Pass(const base::Context& ctx) {
  // An empty name counts as success, so Run waits the normal interval and LastError is empty.
  if (cfg_.Hostname.empty()) {
    logger_.Debug("autohost: skip", {{"reason", "no panel host name (panel_hostname in config.yaml)"}});
    return {};
  }
  if (IsLocalName(cfg_.Hostname)) {
    // Written on every pass, as the HTTPS vhost is: a vhost lost on the host comes back.
    if (auto plain = WriteVhost(ctx, false); !plain) {
      logger_.Warn("autohost: write http vhost", {{"host", cfg_.Hostname}, {"err", plain.error()}});
      return base::Errorf("write http vhost: %w", plain.error());
    }
    return {};
  }
  const base::Duration renew_before =
      cfg_.RenewBefore > base::Duration::zero() ? cfg_.RenewBefore : kDefaultRenewBefore;
  std::optional<base::Time> issued;
  // A certificate that is missing, unreadable, beside another key or about to end is made anew.
  const base::Time now = clock_->Now();
  auto end = CertEnd(CertPath(), KeyPath());
  // The error test must come first, as end holds no time then. With the default of 30 days, 29
  // days left renews and 31 does not; an end already past gives a negative rest and renews too.
  if (!end || end->Sub(now) < renew_before) {
    // Without a certificate to serve, the plain vhost answers the CA's challenge. One still
    // valid keeps the HTTPS vhost, whose port 80 answers challenges too: a renewal that
    // fails leaves the panel on HTTPS until the certificate ends.
    if (!end || *end <= now) {
      if (auto plain = WriteVhost(ctx, false); !plain) {
        logger_.Warn("autohost: write http vhost", {{"host", cfg_.Hostname}, {"err", plain.error()}});
        return base::Errorf("write http vhost: %w", plain.error());
      }
    }
    // A failure here returns before the HTTPS vhost is written, so the vhost that stands at this
    // point is left in place.
    auto fresh = Issue(ctx);
    if (!fresh) {
      logger_.Warn("autohost: issue cert (will retry)", {{"host", cfg_.Hostname}, {"err", fresh.error()}});
      return base::Errorf("issue cert: %w", fresh.error());
    }
    issued = *fresh;
  }
  // Written on every pass: a vhost lost or changed on the host comes back.
  if (auto tls = WriteVhost(ctx, true); !tls) {
    logger_.Warn("autohost: write https vhost", {{"host", cfg_.Hostname}, {"err", tls.error()}});
    return base::Errorf("write https vhost: %w", tls.error());
  }
  if (issued) {
    logger_.Info("autohost: cert issued/renewed",
                 {{"host", cfg_.Hostname}, {"expires", base::FormatRFC3339(*issued)}});
  }
  return {};
}

base::Result<base::Time> Manager::Issue(const base::Context& ctx) {
  auto cert = issuer_.Issue(ctx, cfg_.Hostname);
  if (!cert) return base::Errorf("acme issue: %w", cert.error());
  // Both files are in full before either replaces its old version.
  if (auto files = ssl::WriteCertFiles(Dir(), *cert); !files) return files.error();
  // Reading the files back checks that the stored pair matches; if it does not, the pass fails
  // before an HTTPS vhost is written for it.
  return CertEnd(CertPath(), KeyPath());
}

base::Result<void> Manager::WriteVhost(const base::Context& ctx, bool with_tls) {
  rpc::WritePanelAutohostReq req{
      .Hostname = cfg_.Hostname,
      .HasSSL = with_tls,
      .BackendAddr = cfg_.BackendAddr.empty() ? std::string(kDefaultBackendAddr) : cfg_.BackendAddr,
      .FrontKey = cfg_.FrontKey};
  if (cfg_.MailHostname != cfg_.Hostname) req.MailHostname = cfg_.MailHostname;
  // The plain vhost may be written before a certificate exists, so the paths are sent only with
  // TLS.
  if (with_tls) {
    req.SSLCertPath = CertPath();
    req.SSLKeyPath = KeyPath();
  }
  auto written = agent_.WritePanelAutohost(ctx, req);
  if (!written) return written.error();
  return {};
}

}  // namespace vestrion::panelhost
