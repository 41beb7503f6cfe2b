#include <unistd.h>

#include <cerrno>

#include "panel/internal/services/ssl/issuer.h"
#include "pkg/base/fileutil.h"

namespace vestrion::ssl {

base::Result<CertFiles> WriteCertFiles(const std::string& dir, const IssuedCert& cert) {
  if (auto r = base::MkdirAll(dir, 0700); !r) return base::Errorf("mkdir %s: %w", dir, r.error());
  const CertFiles files{.CertPath = dir + "/fullchain.pem", .KeyPath = dir + "/privkey.pem"};
  const std::string cert_next = files.CertPath + ".next";
  const std::string key_next = files.KeyPath + ".next";
  const std::string cert_prev = files.CertPath + ".prev";
  const auto drop_staged = [&] {
    ::unlink(cert_next.c_str());
    ::unlink(key_next.c_str());
  };

  // Everything that can fail for want of space or rights happens here, before any file
  // that the web server reads is touched.
  if (auto r = base::WriteFileAtomic(cert_next, cert.CertPEM + cert.ChainPEM, {.Mode = 0644}); !r) {
    drop_staged();
    return base::Errorf("write cert: %w", r.error());
  }
  if (auto r = base::WriteFileAtomic(key_next, cert.KeyPEM, {.Mode = 0600}); !r) {
    drop_staged();
    return base::Errorf("write key: %w", r.error());
  }

  // The old certificate stays reachable under a second name until its key is replaced.
  ::unlink(cert_prev.c_str());
  const bool kept_prev = ::link(files.CertPath.c_str(), cert_prev.c_str()) == 0;
  if (::rename(cert_next.c_str(), files.CertPath.c_str()) != 0) {
    const base::Error err = base::PathError("rename", files.CertPath, errno);
    drop_staged();
    if (kept_prev) ::unlink(cert_prev.c_str());
    return base::Errorf("write cert: %w", err);
  }
  if (::rename(key_next.c_str(), files.KeyPath.c_str()) != 0) {
    const base::Error err = base::PathError("rename", files.KeyPath, errno);
    drop_staged();
    // The new certificate must not stay beside the old key: put the old one back, or
    // remove the new one when there was none before.
    if (kept_prev) {
      ::rename(cert_prev.c_str(), files.CertPath.c_str());
    } else {
      ::unlink(files.CertPath.c_str());
    }
    return base::Errorf("write key: %w", err);
  }
  if (kept_prev) ::unlink(cert_prev.c_str());
  return files;
}

}  // namespace vestrion::ssl
