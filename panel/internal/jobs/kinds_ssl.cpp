// The certificate kinds' declarations.
#include "panel/internal/jobs/kinds_ssl.h"

#include "panel/internal/jobs/declare.h"
#include "panel/internal/jobs/failure.h"
#include "panel/internal/store/certificates.h"

// Builds the two certificate job kinds from one template, so issue and renew run the same steps
// and differ only in the kind type they carry. A run hands the payload's domain to the issuer and
// answers its name with the status "issued". When a job fails, the failure step works from the
// same payload and writes the error text and code through the connection it is given.
VESTRION_JSON_INSTANTIATE(vestrion::jobs::SSLJobPayload)

namespace vestrion::jobs {
namespace {

struct SSLAnswer {
  std::string Domain;
  std::string Status;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("domain", &SSLAnswer::Domain), Field("status", &SSLAnswer::Status));
  }
};

template <typename K>
Kind DeclareCertificateKind(SSLIssuer* ssl) {
  return Declare(KindDecl<K>{
      .PayloadName = "ssl",
      .Run = [ssl](const base::Context& ctx, const store::Job& /*job*/,
                   const SSLJobPayload& p) -> base::Result<std::string> {
        // Tested when a job runs, not when the kind is declared: a null issuer still yields both
        // kinds, and their jobs fail with a code.
        if (ssl == nullptr)
          return WithFailureCode(std::string(kFailureSSLNotConfigured), ErrSSLIssuerNotConfigured);
        if (auto issued = ssl->Issue(ctx, p.DomainID, p.DomainName); !issued) return issued.error();
        return EncodeResult(SSLAnswer{.Domain = p.DomainName, .Status = "issued"});
      },
      .OnFailure =
          [](store::sqlite::Conn& tx, const store::Job& job, const SSLJobPayload& p,
             std::string_view error_text) {
            return OnID(p.DomainID,
                        [&](int64_t id) { return store::SetSSLFailed(tx, id, error_text, job.ErrorCode); });
          },
  });
}

}  // namespace

std::vector<Kind> SSLKinds(const KindDeps& deps) {
  std::vector<Kind> kinds;
  kinds.push_back(DeclareCertificateKind<SSLIssue>(deps.SSL));
  kinds.push_back(DeclareCertificateKind<SSLRenew>(deps.SSL));
  return kinds;
}

}  // namespace vestrion::jobs
