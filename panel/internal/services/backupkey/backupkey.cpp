#include "panel/internal/services/backupkey/backupkey.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "pkg/base/fileutil.h"

namespace vestrion::backupkey {
namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&::EVP_CIPHER_CTX_free)>;

std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

base::Result<Material> Decode(const std::string& path, std::string_view text) {
  auto raw = base::Base64Decode(text, base::B64::kStd);
  if (!raw) return base::Errorf("backupkey: decode %s: %w", path, raw.error());
  if (raw->size() != kKeySize)
    return base::Errorf("backupkey: %s has %d bytes, want %d", path, raw->size(), kKeySize);
  Material m;
  std::copy(raw->begin(), raw->end(), m.Key.begin());
  return m;
}

base::Result<Material> Create(const std::string& path) {
  auto key = base::RandomBytes(kKeySize);
  if (!key) return key.error();
  if (auto r = base::MkdirAll(DirOf(path), 0700); !r) return r.error();
  const std::string text = base::Base64Encode(*key, base::B64::kStd) + "\n";
  // Never replaces a file: two panels starting at once keep one key between them.
  if (auto r = base::WriteNewFileAtomic(path, text, {.Mode = 0600}); !r) {
    // Another process created the key between our read and our link: use its key.
    if (r.error().Is(base::ErrExist)) {
      auto existing = base::ReadFile(path);
      if (!existing) return existing.error();
      return Decode(path, *existing);
    }
    return r.error();
  }
  Material m;
  std::copy(key->begin(), key->end(), m.Key.begin());
  return m;
}

CipherCtx NewGCM(const Material& m, const uint8_t* nonce, bool encrypt) {
  CipherCtx ctx(::EVP_CIPHER_CTX_new(), &::EVP_CIPHER_CTX_free);
  if (!ctx) return ctx;
  const int enc = encrypt ? 1 : 0;
  if (::EVP_CipherInit_ex(ctx.get(), ::EVP_aes_256_gcm(), nullptr, nullptr, nullptr, enc) != 1 ||
      ::EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      ::EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, m.Key.data(), nonce, enc) != 1) {
    ctx.reset();
  }
  return ctx;
}

}  // namespace

base::Result<Material> Load(std::string path) {
  if (path.empty()) path = std::string(kDefaultPath);
  auto text = base::ReadFile(path);
  if (!text) {
    if (text.error().Is(base::ErrNotExist)) return Create(path);
    return text.error();
  }
  return Decode(path, *text);
}

base::Result<base::Bytes> Material::Encrypt(std::string_view plaintext) const {
  auto nonce = base::RandomBytes(kNonceSize);
  if (!nonce) return nonce.error();
  CipherCtx ctx = NewGCM(*this, nonce->data(), true);
  if (!ctx) return base::Errorf("backupkey: cannot set up AES-256-GCM");
  base::Bytes out(kNonceSize + plaintext.size() + kTagSize);
  std::copy(nonce->begin(), nonce->end(), out.begin());
  int len = 0;
  if (!plaintext.empty() && ::EVP_EncryptUpdate(ctx.get(), out.data() + kNonceSize, &len,
                                                reinterpret_cast<const uint8_t*>(plaintext.data()),  // NOLINT
                                                static_cast<int>(plaintext.size())) != 1) {
    return base::Errorf("backupkey: seal failed");
  }
  int tail = 0;
  if (::EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonceSize + len, &tail) != 1 ||
      ::EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                            out.data() + kNonceSize + plaintext.size()) != 1) {
    return base::Errorf("backupkey: seal failed");
  }
  return out;
}

base::Result<base::Bytes> Material::Decrypt(std::string_view sealed) const {
  if (sealed.size() < kNonceSize) return ErrCiphertextTooShort;
  // A value too short to hold a tag fails like any other that does not authenticate.
  if (sealed.size() < kOverhead) return ErrAuthentication;
  const auto* bytes = reinterpret_cast<const uint8_t*>(sealed.data());  // NOLINT
  const size_t n = sealed.size() - kOverhead;
  CipherCtx ctx = NewGCM(*this, bytes, false);
  if (!ctx) return base::Errorf("backupkey: cannot set up AES-256-GCM");
  base::Bytes out(n);
  int len = 0;
  if (n > 0 &&
      ::EVP_DecryptUpdate(ctx.get(), out.data(), &len, bytes + kNonceSize, static_cast<int>(n)) != 1) {
    return ErrAuthentication;
  }
  // The tag is set before the final call, which is where GCM checks it.
  std::array<uint8_t, kTagSize> tag{};
  std::copy(bytes + kNonceSize + n, bytes + sealed.size(), tag.begin());
  int tail = 0;
  if (::EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1 ||
      ::EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &tail) != 1) {
    ::OPENSSL_cleanse(out.data(), out.size());
    return ErrAuthentication;
  }
  return out;
}

base::Result<std::string> Material::SealText(std::string_view plaintext) const {
  auto sealed = Encrypt(plaintext);
  if (!sealed) return sealed.error();
  return base::Base64Encode(*sealed);
}

base::Result<std::string> Material::OpenText(std::string_view sealed_base64) const {
  auto raw = base::Base64Decode(sealed_base64);
  if (!raw) return base::Errorf("backupkey: decode sealed text: %w", raw.error());
  auto plain = Decrypt(*raw);
  if (!plain) return plain.error();
  return std::string(base::AsText(*plain));
}

}  // namespace vestrion::backupkey
