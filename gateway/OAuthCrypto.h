// Public header. The cryptography of OAuth 2.0 logins on a user's behalf, all of it OpenSSL's:
// PKCE (RFC 7636), the SASL strings that carry a bearer token (XOAUTH2, OAUTHBEARER of
// RFC 7628), and the sealing of a refresh token under a local password (scrypt, AES-256-GCM),
// so that no token lies on disk in the clear and a wrong password is known without asking the
// provider.
#pragma once

#include <string>

namespace qv {

// Base64 of RFC 4648: the standard alphabet with padding, or the URL alphabet without it.
std::string Base64(const std::string& Bytes);
std::string Base64Url(const std::string& Bytes);
// Decodes standard Base64; false on anything that is not.
bool FromBase64(const std::string& Text, std::string& Bytes);

// A fresh PKCE code verifier (43 characters of the URL alphabet, 256 bits of randomness) and
// its S256 challenge.
std::string PkceVerifier();
std::string PkceChallenge(const std::string& Verifier);

// The initial client responses, already Base64, for AUTH XOAUTH2 and AUTH OAUTHBEARER.
std::string XOAuth2Response(const std::string& User, const std::string& AccessToken);
std::string OAuthBearerResponse(const std::string& User, const std::string& AccessToken);

// Secret sealed under Password: "qv1:" + Base64(salt 16 | nonce 12 | tag 16 | ciphertext), the
// key from scrypt (N 2^15, r 8, p 1). Raises Exception when OpenSSL cannot do it.
std::string Seal(const std::string& Secret, const std::string& Password);
// The secret again; false for a wrong password or a text that was not sealed so (the tag
// tells), with Secret untouched.
bool Unseal(const std::string& Sealed, const std::string& Password, std::string& Secret);

}  // namespace qv
