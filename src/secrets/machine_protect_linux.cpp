// Machine-bound protection on Linux: AES-256-GCM under a key derived with HKDF-SHA256 from the
// machine identity. Blob layout:
//   magic "VRTS" | version 0x01 | 12-byte random nonce | ciphertext | 16-byte GCM tag
// The magic and version are authenticated as additional data, so a blob is accepted only when
// this computer's key made it and its header is untouched.

#include <algorithm>
#include <array>
#include <climits>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include "platform/machine_identity.h"
#include "secrets/machine_protect.h"

namespace vorta::secrets {

namespace {

constexpr std::string_view kMagic = "VRTS";
constexpr unsigned char kVersion = 1;
// Must stay equal to kMagic.size() + 1: the version byte is placed by kMagic.size(), while the
// nonce, the ciphertext and the authenticated header are all located by this length.
constexpr size_t kHeaderLen = 5;  // magic + version
constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;
constexpr size_t kKeyLen = 32;

// Fixed for blob version 1. The agent's release number is deliberately not part of them: an
// upgrade must still read the secrets that the previous release wrote.
constexpr std::string_view kSalt = "vorta-egais secrets salt v1";
// Changing one byte of the salt or of this text derives a different key, and every blob already
// stored then fails authentication.
constexpr std::string_view kInfo = "vorta-egais secrets aes-256-gcm key v1";

using Key = std::array<unsigned char, kKeyLen>;

// Holds the derived key for one call and wipes it on every return, error paths included.
// OPENSSL_cleanse is used because a plain memset on a dying object may be optimised away.
struct KeyGuard {
  Key key{};
  ~KeyGuard() { OPENSSL_cleanse(key.data(), key.size()); }
};

// Reports the oldest error queued by OpenSSL for this thread, then empties the queue so that
// leftovers are not blamed on a later, unrelated call. With nothing queued the text is just
// "<what> failed".
Error opensslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error::New(std::string(what) + " failed");
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return Error::New(std::string(what) + ": " + buf);
}

// Recomputes the key on each call instead of storing it: the machine identity is the HKDF input,
// and the same identity, salt and info give the same 32 bytes. A changed identity therefore makes
// older blobs unreadable.
Result<void> deriveKey(Key& out) {
  auto identity = platform::MachineIdentity();
  if (identity.has_error()) return identity.error();

  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr),
                                                        &EVP_KDF_free);
  if (!kdf) return opensslError("HKDF fetch");
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()),
                                                                &EVP_KDF_CTX_free);
  if (!ctx) return opensslError("HKDF context");

  // The parameter constructor takes a non-const char*, hence a local array rather than a literal;
  // the length 0 passed below makes it measure the string itself.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, identity->data(), identity->size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(kSalt.data()),
                                        kSalt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(kInfo.data()),
                                        kInfo.size()),
      OSSL_PARAM_construct_end(),
  };
  int ok = EVP_KDF_derive(ctx.get(), out.data(), out.size(), params);
  // params points into the identity instead of copying it, so the wipe has to follow the
  // derivation. Doing it before the result is checked covers a failed derivation as well.
  OPENSSL_cleanse(identity->data(), identity->size());
  if (ok != 1) return opensslError("HKDF derive");
  return {};
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

}  // namespace

Result<std::string> protectForMachine(std::string_view data) {
  // EVP_EncryptUpdate takes its length as an int, so the size is bounded before the cast below.
  if (data.size() > static_cast<size_t>(INT_MAX) - kTagLen) return Error::New("data too large");
  KeyGuard k;
  if (auto r = deriveKey(k.key); r.has_error()) return r.error();

  // Sized in full at once, because nonce and out point into this buffer and a later reallocation
  // would leave them dangling. For 10 bytes of data it is 5 + 12 + 10 + 16 = 43 bytes, with the
  // ciphertext at offset 17 and the tag at 27.
  std::string blob(kHeaderLen + kNonceLen + data.size() + kTagLen, '\0');
  blob.replace(0, kMagic.size(), kMagic);
  blob[kMagic.size()] = static_cast<char>(kVersion);
  unsigned char* nonce = bytes(blob) + kHeaderLen;
  // The key is the same for every blob of this computer, and GCM loses its protection when a nonce
  // repeats under one key, so each call draws a new one. Protecting the same data twice thus gives
  // different blobs.
  if (RAND_bytes(nonce, static_cast<int>(kNonceLen)) != 1) return opensslError("random nonce");

  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return opensslError("cipher context");
  int len = 0;
  unsigned char* out = bytes(blob) + kHeaderLen + kNonceLen;
  // The order matters: cipher, nonce length, then key and nonce. The update with a null output
  // feeds the header as additional data and must precede the plaintext. The tag exists only after
  // the final step, and it goes to out + data.size() because GCM ciphertext is as long as its
  // plaintext.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLen),
                          nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, k.key.data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(blob), static_cast<int>(kHeaderLen)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out, &len, bytes(data), static_cast<int>(data.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLen),
                          out + data.size()) != 1) {
    return opensslError("AES-256-GCM encrypt");
  }
  return blob;
}

Result<std::string> unprotectForMachine(std::string_view blob) {
  // The fixed parts take 5 + 12 + 16 = 33 bytes. A shorter input would make the unsigned
  // subtraction for cipherLen wrap round to a huge value.
  if (blob.size() < kHeaderLen + kNonceLen + kTagLen) {
    return Error::New("data is not a protected blob (too short)");
  }
  if (blob.size() > static_cast<size_t>(INT_MAX)) return Error::New("data too large");
  if (blob.substr(0, kMagic.size()) != kMagic) {
    return Error::New("data is not a protected blob (unknown header)");
  }
  // Compared and printed as unsigned char, since char may be signed: a version byte of 0xC8 is
  // reported as 200, not -56.
  if (static_cast<unsigned char>(blob[kMagic.size()]) != kVersion) {
    return Error::New("unsupported protected blob version " +
                      std::to_string(static_cast<unsigned char>(blob[kMagic.size()])));
  }
  KeyGuard k;
  if (auto r = deriveKey(k.key); r.has_error()) return r.error();

  // The reverse of the layout sum: a 43-byte blob leaves 43 - 5 - 12 - 16 = 10 bytes of
  // ciphertext.
  const size_t cipherLen = blob.size() - kHeaderLen - kNonceLen - kTagLen;
  const unsigned char* nonce = bytes(blob) + kHeaderLen;
  const unsigned char* cipher = nonce + kNonceLen;
  std::array<unsigned char, kTagLen> tag{};
  // Copied out because the control call that sets the tag takes a non-const pointer, and blob is a
  // read-only view.
  std::copy_n(cipher + cipherLen, kTagLen, tag.begin());

  std::string plain(cipherLen, '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return opensslError("cipher context");
  int len = 0;
  // Mirrors the encryption: the same five header bytes go in as additional data before the
  // ciphertext, or the tag cannot match. The expected tag must be set before the final call, which
  // compares it.
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLen),
                          nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, k.key.data(), nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(blob), static_cast<int>(kHeaderLen)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), bytes(plain), &len, cipher, static_cast<int>(cipherLen)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen),
                          tag.data()) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return opensslError("AES-256-GCM decrypt");
  }
  // Until this succeeds, plain holds unverified bytes, so on failure it is wiped and never
  // returned. GCM gives one answer for a wrong key and for altered data, hence the message names
  // both causes.
  if (EVP_DecryptFinal_ex(ctx.get(), bytes(plain) + len, &len) != 1) {
    ERR_clear_error();
    OPENSSL_cleanse(plain.data(), plain.size());
    return Error::New(
        "the data was not protected on this computer or is damaged (authentication failed)");
  }
  return plain;
}

}  // namespace vorta::secrets
