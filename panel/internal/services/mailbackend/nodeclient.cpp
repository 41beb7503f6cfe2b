// The node client of the remote backend: the pinned, signing HTTPS client of pkg/nodeauth,
// and the bearer token of a node row, sealed with the panel's backup key.
#include "panel/internal/services/backupkey/backupkey.h"
#include "panel/internal/services/mailbackend/mailbackend.h"
#include "panel/internal/store/mail.h"
#include "pkg/base/crypto.h"
#include "pkg/nodeauth/client.h"

namespace vestrion::mailbackend {
namespace {

// Turns an empty body into "no body", so that GET and DELETE calls, which pass "", do not hand the
// client an empty string as content.
std::optional<std::string_view> BodyOrNone(std::string_view body) {
  if (body.empty()) return std::nullopt;
  return body;
}

// Adapts nodeauth::Client to the NodeClient interface, so the backend can be tested with a fake in
// its place. It owns the client and passes errors through unwrapped.
class HTTPSNodeClient final : public NodeClient {
 public:
  explicit HTTPSNodeClient(nodeauth::Client client) : client_(std::move(client)) {}

  base::Result<std::string> Do(const base::Context& ctx, std::string_view method, std::string_view path,
                               std::string_view body) override {
    return client_.Do(ctx, method, path, BodyOrNone(body));
  }
  base::Result<std::string> DoLong(const base::Context& ctx, std::string_view method, std::string_view path,
                                   std::string_view body) override {
    return client_.DoLong(ctx, method, path, BodyOrNone(body));
  }
  // The method is ignored because the underlying call takes none. The value returned on success is
  // dropped, as callers need just the outcome.
  base::Result<void> DownloadFile(const base::Context& ctx, std::string_view /*method*/,
                                  std::string_view path, const std::string& out_path) override {
    auto n = client_.DownloadFile(ctx, path, out_path, {});
    if (!n) return n.error();
    return {};
  }
  base::Result<void> UploadFile(const base::Context& ctx, std::string_view method, std::string_view path,
                                const std::string& src_path, const Headers& headers) override {
    return client_.UploadFile(ctx, method, path, src_path, nodeauth::Headers(headers.begin(), headers.end()));
  }

 private:
  nodeauth::Client client_;
};

}  // namespace

// Dialing builds a client from the endpoint and reports no failure of its own.
NodeDialer HTTPSNodeDialer() {
  return [](const NodeEndpoint& node) -> base::Result<std::unique_ptr<NodeClient>> {
    nodeauth::Client client = nodeauth::New(node.BaseURL, node.Token, node.CertFingerprint);
    // An empty key in the endpoint leaves the client's key empty too.
    client.SigningKey.assign(node.SigningKey.begin(), node.SigningKey.end());
    return std::unique_ptr<NodeClient>(std::make_unique<HTTPSNodeClient>(std::move(client)));
  };
}

// A sealed token wins over a plain one. Opening reverses SealNodeToken: Base64 first, then
// decryption. A sealed token without a loaded key is an error, not a fall back to the plain field.
base::Result<std::string> NodeToken(const store::MailNode& node, const backupkey::Material* key) {
  // The plain token may be empty as well; NewRemote then refuses the endpoint.
  if (node.TokenEnc.empty()) return node.Token;
  if (key == nullptr) return base::New("mail: the node's token is sealed and the backup key is not loaded");
  auto sealed = base::Base64Decode(node.TokenEnc);
  if (!sealed) return base::Wrap(sealed.error(), "mail: node token");
  auto opened = key->Decrypt(*sealed);
  if (!opened) return base::Wrap(opened.error(), "mail: open node token");
  return std::string(base::AsText(*opened));
}

// The ciphertext is binary, so it is Base64 encoded to be stored as text. The result belongs in
// TokenEnc, where NodeToken expects it.
base::Result<std::string> SealNodeToken(std::string_view token, const backupkey::Material& key) {
  auto sealed = key.Encrypt(token);
  if (!sealed) return base::Wrap(sealed.error(), "mail: seal node token");
  return base::Base64Encode(*sealed);
}

}  // namespace vestrion::mailbackend
