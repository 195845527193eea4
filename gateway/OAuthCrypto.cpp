/*
 * Seals a secret under a password with scrypt and AES-256-GCM and opens it again, and builds the
 * base64 values that the OAuth flow and the SASL logins need. Seal and Unseal share one layout: a
 * text prefix, then base64 of salt, nonce, tag and ciphertext, with the key derived anew from the
 * password and the stored salt. PkceVerifier and PkceChallenge make the PKCE pair, and
 * XOAuth2Response and OAuthBearerResponse build the first client message for the two mechanisms.
 */
#include "gateway/OAuthCrypto.h"

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <memory>

#include "base/Exceptions.h"

namespace qv {

namespace {

// Byte sizes: a 16-byte salt per seal, the 12-byte nonce GCM takes, the full 16-byte tag and a
// 32-byte AES-256 key.
constexpr size_t kSalt = 16, kNonce = 12, kTag = 16, kKey = 32;
// Every sealed string starts with this prefix, and Unseal refuses any string that lacks it.
constexpr const char* kSealMark = "qv1:";

using TCipher = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* U(const std::string& S) {
  return reinterpret_cast<const unsigned char*>(S.data());
}

// Throws instead of returning bytes when OpenSSL's generator fails.
std::string RandomBytes(size_t N) {
  std::string bytes(N, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(N)) != 1)
    throw Exception("no random bytes from OpenSSL");
  return bytes;
}

// The key for Password and Salt; scrypt's cost is what makes guessing a stolen file slow.
std::string DeriveKey(const std::string& Password, const std::string& Salt) {
  std::string key(kKey, '\0');
  // N = 2^15, r = 8 and p = 1 need about 128 * N * r = 32 MiB, under the 64 MiB maxmem given, so
  // the call is not refused for memory.
  if (EVP_PBE_scrypt(Password.data(), Password.size(), U(Salt), Salt.size(), uint64_t{1} << 15, 8,
                     1, uint64_t{64} << 20, reinterpret_cast<unsigned char*>(key.data()),
                     key.size()) != 1)
    throw Exception("scrypt failed in OpenSSL");
  return key;
}

}  // namespace

std::string Base64(const std::string& Bytes) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes: 5 bytes need 8 characters in 9 bytes of room, and the resize drops the
  // NUL.
  std::string out(4 * ((Bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), U(Bytes),
                                static_cast<int>(Bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// The URL-safe alphabet without padding that PKCE uses: '+' becomes '-' and '/' becomes '_'.
std::string Base64Url(const std::string& Bytes) {
  std::string text = Base64(Bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return text;
}

bool FromBase64(const std::string& Text, std::string& Bytes) {
  if (Text.size() % 4 != 0) return false;
  // Padding only at the end, at most two.
  const size_t pad = Text.find('=');
  // Accepts "QQ==" and "QUI=", rejects "Q===" and "QQ=A".
  if (pad != std::string::npos &&
      (pad + 2 < Text.size() || Text.find_first_not_of('=', pad) != std::string::npos))
    return false;
  std::string out(Text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), U(Text),
                                static_cast<int>(Text.size()));
  // A negative count means a character outside the alphabet.
  if (n < 0) return false;
  // EVP_DecodeBlock counts the padding as zero bytes.
  size_t size = static_cast<size_t>(n);
  // "QQ==" gives n = 3, and its two '=' bring size down to one byte.
  for (size_t i = Text.size(); i > 0 && Text[i - 1] == '=' && size > 0; --i) --size;
  out.resize(size);
  Bytes = out;
  return true;
}

// 32 random bytes give 43 characters once the single '=' is stripped, within the 43 to 128 that
// PKCE allows.
std::string PkceVerifier() { return Base64Url(RandomBytes(32)); }

// The S256 method: SHA-256 of the verifier's text, then base64url without padding, always 43
// characters.
std::string PkceChallenge(const std::string& Verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(U(Verifier), Verifier.size(), digest);
  return Base64Url(std::string(reinterpret_cast<const char*>(digest), sizeof digest));
}

// Fields are separated by the byte 0x01 and closed by two of them; the whole message is then
// base64-encoded.
std::string XOAuth2Response(const std::string& User, const std::string& AccessToken) {
  return Base64("user=" + User + "\x01" + "auth=Bearer " + AccessToken + "\x01\x01");
}

std::string OAuthBearerResponse(const std::string& User, const std::string& AccessToken) {
  // The GS2 header's authorisation identity escapes ',' and '=' (RFC 5801).
  std::string user;
  for (char c : User) user += c == ',' ? "=2C" : c == '=' ? "=3D" : std::string(1, c);
  // "n" means no channel binding; the 0x01 separators follow as in XOAuth2Response.
  return Base64("n,a=" + user + ",\x01" + "auth=Bearer " + AccessToken + "\x01\x01");
}

std::string Seal(const std::string& Secret, const std::string& Password) {
  // A fresh salt and nonce on every call, so sealing the same secret twice gives different strings
  // and one key never sees a nonce twice.
  const std::string salt = RandomBytes(kSalt), nonce = RandomBytes(kNonce),
                    key = DeriveKey(Password, salt);
  TCipher ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  std::string cipher(Secret.size(), '\0'), tag(kTag, '\0');
  int n = 0, tail = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, U(key), U(nonce)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(cipher.data()), &n, U(Secret),
                        static_cast<int>(Secret.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(cipher.data()) + n, &tail) !=
          1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, tag.data()) != 1)
    throw Exception("AES-256-GCM failed in OpenSSL");
  // Salt 16, nonce 12, tag 16, then ciphertext as long as the secret, since GCM adds no padding.
  return kSealMark + Base64(salt + nonce + tag + cipher);
}

bool Unseal(const std::string& Sealed, const std::string& Password, std::string& Secret) {
  const std::string mark = kSealMark;
  std::string raw;
  // Fewer than 44 raw bytes cannot hold salt, nonce and tag.
  if (Sealed.compare(0, mark.size(), mark) != 0 || !FromBase64(Sealed.substr(mark.size()), raw) ||
      raw.size() < kSalt + kNonce + kTag)
    return false;
  const std::string salt = raw.substr(0, kSalt), nonce = raw.substr(kSalt, kNonce);
  std::string tag = raw.substr(kSalt + kNonce, kTag);
  const std::string cipher = raw.substr(kSalt + kNonce + kTag), key = DeriveKey(Password, salt);
  TCipher ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  std::string plain(cipher.size(), '\0');
  int n = 0, tail = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, U(key), U(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &n, U(cipher),
                        static_cast<int>(cipher.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + n, &tail) !=
          1)
    return false;  // the tag does not match: another password, or a changed file
  // Secret is written only after the tag matches; on failure it keeps what it held before.
  Secret = plain;
  return true;
}

}  // namespace qv
