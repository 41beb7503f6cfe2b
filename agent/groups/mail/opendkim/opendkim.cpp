#include "agent/groups/mail/opendkim/opendkim.h"

#include <openssl/x509.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "pkg/base/crypto.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/pki/pki.h"
#include "pkg/types/validate.h"

namespace vestrion::agent::opendkim {
namespace {

constexpr std::string_view kMarker = "# Managed by vestrion-agent. Do not edit by hand.";
constexpr std::string_view kKeyFile = "dkim.key";
constexpr std::string_view kTxtFile = "dkim.txt";

base::Error CheckDomain(std::string_view domain) {
  if (base::Error err = types::ValidateDomainName(domain)) return base::Errorf("mail: %s", err.Message());
  return {};
}

// FirstPEMBlock decodes the first PEM block of text; nullopt when there is none.
std::optional<base::Bytes> FirstPEMBlock(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kEnd = "-----END ";
  const size_t begin = text.find(kBegin);
  if (begin == std::string_view::npos) return std::nullopt;
  const size_t body = text.find('\n', begin);
  if (body == std::string_view::npos) return std::nullopt;
  const size_t end = text.find(kEnd, body);
  if (end == std::string_view::npos) return std::nullopt;
  std::string b64;
  for (const char c : text.substr(body + 1, end - body - 1)) {
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') b64 += c;
  }
  auto der = base::Base64Decode(b64);
  if (!der) return std::nullopt;
  return std::move(*der);
}

base::Result<pki::PKey> DecodeDER(const base::Bytes& der, const char* structure, const char* key_type,
                                  std::string_view what) {
  EVP_PKEY* raw = nullptr;
  const pki::DecoderCtx dctx(
      ::OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", structure, key_type, EVP_PKEY_KEYPAIR, nullptr, nullptr));
  if (!dctx) return pki::OpenSSLError(what);
  const unsigned char* data = der.data();
  size_t len = der.size();
  if (::OSSL_DECODER_from_data(dctx.get(), &data, &len) != 1 || raw == nullptr) {
    ::EVP_PKEY_free(raw);
    return pki::OpenSSLError(what);
  }
  return pki::PKey(raw);
}

// LooksPKCS1 tells an RSAPrivateKey (a SEQUENCE of INTEGERs) from a PrivateKeyInfo, whose
// version is followed by the algorithm's SEQUENCE: OpenSSL's decoders take either form.
bool LooksPKCS1(const base::Bytes& der) {
  size_t at = 0;
  const auto skip_header = [&](uint8_t tag) {
    if (at + 2 > der.size() || der[at] != tag) return false;
    size_t len = der[at + 1];
    at += 2;
    if (len < 0x80) return true;
    const size_t octets = len & 0x7f;
    if (octets == 0 || octets > 4 || at + octets > der.size()) return false;
    at += octets;
    return true;
  };
  if (!skip_header(0x30)) return false;
  if (at + 3 > der.size() || der[at] != 0x02 || der[at + 1] != 1) return false;  // version
  at += 3;
  return at < der.size() && der[at] == 0x02;
}

base::Result<pki::PKey> ParsePKCS1(const base::Bytes& der) {
  if (!LooksPKCS1(der)) return base::New("asn1: structure error: not a PKCS #1 RSA private key");
  return DecodeDER(der, "type-specific", "RSA", "pkcs1 rsa private key");
}

base::Result<PublicMaterial> PublicMaterialOf(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int len = ::i2d_PUBKEY(key, &der);
  if (len <= 0) return base::Errorf("mail: marshal dkim public: %w", pki::OpenSSLError("i2d_PUBKEY"));
  const std::string spki(
      reinterpret_cast<const char*>(der),  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
      static_cast<size_t>(len));
  ::OPENSSL_free(der);
  std::string b64 = base::Base64Encode(spki);
  return PublicMaterial{.PublicKey = b64, .DNSRecord = "v=DKIM1; k=rsa; p=" + b64};
}

std::string PadSetting(std::string_view name, std::string_view value) {
  std::string line(name);
  line.resize(std::max<size_t>(line.size() + 1, 22), ' ');
  return line + std::string(value) + "\n";
}

}  // namespace

std::string RenderConf() {
  std::string out(kMarker);
  out += "\n";
  out += PadSetting("Syslog", "yes");
  out += PadSetting("SyslogSuccess", "yes");
  out += PadSetting("LogWhy", "no");
  out += PadSetting("Canonicalization", "relaxed/simple");
  out += PadSetting("Mode", "sv");
  out += PadSetting("SubDomains", "no");
  out += PadSetting("AutoRestart", "yes");
  out += PadSetting("AutoRestartRate", "10/1h");
  out += PadSetting("Background", "yes");
  out += PadSetting("DNSTimeout", "5");
  out += PadSetting("SignatureAlgorithm", "rsa-sha256");
  out += "\n";
  out += PadSetting("UserID", "opendkim:opendkim");
  out += PadSetting("Socket", kSocket);
  out += PadSetting("UMask", "007");  // the socket: opendkim and Postfix's group
  out += PadSetting("PidFile", "/run/opendkim/opendkim.pid");
  out += "\n";
  out += PadSetting("KeyTable", "/etc/opendkim/KeyTable");
  out += PadSetting("SigningTable", "refile:/etc/opendkim/SigningTable");
  out += PadSetting("ExternalIgnoreList", "/etc/opendkim/TrustedHosts");
  out += PadSetting("InternalHosts", "/etc/opendkim/InternalHosts");
  return out;
}

std::string RenderTrustedHosts() {
  return std::string(kMarker) + "\n127.0.0.1\n::1\nlocalhost\n";
}

std::string RenderInternalHosts() {
  return std::string(kMarker) +
         "\n# No host is internal: a message is signed because its sender logged in (the local\n"
         "# gate logs the sendmail command's mail in as its uid), never because it came from\n"
         "# this host, where any process may reach port 25.\n";
}

std::string Keys::KeyPath(std::string_view domain) const {
  return base::Format("%s/%s/%s", paths_.KeyDir, domain, kKeyFile);
}

base::Result<EnsuredKey> Keys::Ensure(std::string_view domain) const {
  if (base::Error err = CheckDomain(domain)) return err;
  const std::string path = KeyPath(domain);
  auto existing = ReadExisting(path);
  if (existing || !existing.error().Is(base::ErrNotExist)) return existing;

  const std::string dir = base::Format("%s/%s", paths_.KeyDir, domain);
  if (auto made = base::MkdirAll(dir, 0700); !made)
    return base::Errorf("mail: mkdir dkim dir: %w", made.error());
  auto key = pki::GenerateRSA(kKeyBits);
  if (!key) return base::Errorf("mail: generate dkim key: %w", key.error());
  auto pem = pki::PrivateKeyPEM(key->get());
  if (!pem) return base::Errorf("mail: generate dkim key: %w", pem.error());
  auto placed = base::WriteNewFileAtomic(path, *pem, {.Mode = 0600});
  if (!placed && placed.error().Is(base::ErrExist)) return ReadExisting(path);  // another caller won
  if (!placed) return base::Errorf("mail: write dkim key: %w", placed.error());
  auto material = PublicMaterialOf(key->get());
  if (!material) return material.error();
  // Only a convenience copy for the administrator: the answer carries the value.
  (void)base::WriteFileAtomic(base::Format("%s/%s", dir, kTxtFile), material->DNSRecord + "\n",
                              {.Mode = 0644});
  return EnsuredKey{.Existed = false, .Public = std::move(*material)};
}

base::Result<EnsuredKey> Keys::ReadExisting(const std::string& path) const {
  auto text = base::ReadFile(path);
  if (!text) {
    if (text.error().Is(base::ErrNotExist)) return text.error();
    return base::Errorf("mail: read dkim key: %w", text.error());
  }
  const auto der = FirstPEMBlock(*text);
  if (!der) return base::Errorf("mail: dkim key %s: not PEM", path);
  auto key = ParsePKCS1(*der);
  if (!key) {
    auto pkcs8 = DecodeDER(*der, "PrivateKeyInfo", nullptr, "pkcs8 private key");
    if (!pkcs8) return base::Errorf("mail: parse dkim key: %w", key.error());
    if (::EVP_PKEY_is_a(pkcs8->get(), "RSA") != 1) return base::New("mail: dkim key is not RSA");
    key = std::move(pkcs8);
  }
  auto material = PublicMaterialOf(key->get());
  if (!material) return material.error();
  return EnsuredKey{.Existed = true, .Public = std::move(*material)};
}

base::Result<PublicMaterial> Keys::PublicOf(std::string_view domain) const {
  if (domain.empty()) return base::New("mail: domain required");
  if (base::Error err = CheckDomain(domain)) return err;
  const std::string path = KeyPath(domain);
  auto text = base::ReadFile(path);
  if (!text) return text.error();
  const auto der = FirstPEMBlock(*text);
  if (!der) return base::Errorf("mail: dkim key %s: not PEM", path);
  auto key = ParsePKCS1(*der);
  if (!key) return base::Errorf("mail: parse dkim key: %w", key.error());
  return PublicMaterialOf(key->get());
}

base::Result<bool> Keys::Remove(std::string_view domain) const {
  if (base::Error err = CheckDomain(domain)) return err;
  const std::filesystem::path dir = std::filesystem::path(paths_.KeyDir) / std::string(domain);
  std::error_code ec;
  // Only the key tree's own directory goes: a link in its place is removed, not followed.
  const std::uintmax_t removed = std::filesystem::remove_all(dir, ec);
  if (ec) return base::Errorf("mail: remove dkim key %s: %w", dir.string(), base::SysError(ec.value()));
  return removed > 0;
}

base::Result<void> Keys::RebuildTables() const {
  std::vector<std::string> domains;
  std::error_code listed;
  std::filesystem::directory_iterator it(paths_.KeyDir, listed);
  if (listed && listed != std::errc::no_such_file_or_directory)
    return base::Errorf("opendkim: read dkim dir: %w", base::SysError(listed.value()));
  for (const auto& entry : it) {
    std::error_code ec;
    if (entry.is_symlink(ec) || !entry.is_directory(ec)) continue;
    const std::string name = entry.path().filename().string();
    if (std::filesystem::is_regular_file(KeyPath(name), ec)) domains.push_back(name);
  }
  std::ranges::sort(domains);
  std::string key_table;
  std::string signing_table;
  for (const std::string& d : domains) {
    key_table += base::Format("%s._domainkey.%s %s:%s:%s\n", kSelector, d, d, kSelector, KeyPath(d));
    signing_table += base::Format("*@%s %s._domainkey.%s\n", d, kSelector, d);
  }
  if (auto w = base::WriteFileIfChanged(paths_.TableDir + "/KeyTable", key_table, {.Mode = 0644}); !w)
    return base::Errorf("opendkim: write key table: %w", w.error());
  if (auto w = base::WriteFileIfChanged(paths_.TableDir + "/SigningTable", signing_table, {.Mode = 0644}); !w)
    return base::Errorf("opendkim: write signing table: %w", w.error());
  return {};
}

}  // namespace vestrion::agent::opendkim
