// PKCE, the SASL bearer strings and the sealed refresh token.
#include "gateway/OAuthCrypto.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(OAuthCrypto, Base64ByTheRfcVectorsAndItsUrlForm) {
  const std::pair<const char*, const char*> vectors[] = {{"", ""},
                                                         {"f", "Zg=="},
                                                         {"fo", "Zm8="},
                                                         {"foo", "Zm9v"},
                                                         {"foob", "Zm9vYg=="},
                                                         {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, encoded] : vectors) {
    // Each vector must round-trip: Base64 of the plain text gives the expected text, and
    // FromBase64 of that text gives the plain text back.
    EXPECT_EQ(Base64(plain), encoded);
    std::string back;
    ASSERT_TRUE(FromBase64(encoded, back)) << encoded;
    EXPECT_EQ(back, plain);
  }
  // Base64Url is expected to produce only the URL-safe characters - and _ here.
  EXPECT_EQ(Base64Url("\xfb\xff\xfe"), "-__-");
  std::string untouched = "kept";
  // These cover a length that is not a multiple of four, a character outside the alphabet, and
  // padding alone.
  for (const char* bad : {"Zm9", "Zm9v!A==", "===="})
    EXPECT_FALSE(FromBase64(bad, untouched)) << bad;
  // A failed decode must leave the output string as it was.
  EXPECT_EQ(untouched, "kept");
}

TEST(OAuthCrypto, PkceChallengeOfTheRfcExampleAndFreshVerifiers) {
  // A fixed verifier must always map to the same fixed challenge.
  EXPECT_EQ(PkceChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  const std::string a = PkceVerifier(), b = PkceVerifier();
  // A verifier is 43 characters, all from the URL-safe alphabet, and two calls must differ.
  EXPECT_EQ(a.size(), 43u);
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_NE(a, b);
}

TEST(OAuthCrypto, TheSaslResponsesCarryUserAndToken) {
  std::string raw;
  ASSERT_TRUE(FromBase64(XOAuth2Response("alice@example.com", "ya29.token"), raw));
  EXPECT_EQ(raw, std::string("user=alice@example.com\x01"
                             "auth=Bearer ya29.token\x01\x01"));
  ASSERT_TRUE(FromBase64(OAuthBearerResponse("a=b,c@example.com", "tok"), raw));
  // In the user name, '=' becomes =3D and ',' becomes =2C, so neither can be read as a field
  // separator.
  EXPECT_EQ(raw, std::string("n,a=a=3Db=2Cc@example.com,\x01"
                             "auth=Bearer tok\x01\x01"));
}

TEST(OAuthCrypto, ASealedTokenOpensOnlyWithItsPasswordAndUnchanged) {
  const std::string token = "1//0refresh-token-of-the-provider";
  const std::string sealed = Seal(token, "local secret");
  EXPECT_EQ(sealed.rfind("qv1:", 0), 0u);
  EXPECT_EQ(sealed.find(token), std::string::npos);
  EXPECT_NE(Seal(token, "local secret"), sealed);  // a salt and a nonce of its own each time
  std::string opened;
  ASSERT_TRUE(Unseal(sealed, "local secret", opened));
  EXPECT_EQ(opened, token);
  std::string untouched = "kept";
  EXPECT_FALSE(Unseal(sealed, "local secreT", untouched));
  std::string changed = sealed;
  // Changing one character near the end must make Unseal fail rather than return altered text.
  changed[changed.size() - 3] = changed[changed.size() - 3] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(Unseal(changed, "local secret", untouched));
  // A prefix followed by a body too short to hold a sealed token must fail, and so must a string
  // without the prefix.
  EXPECT_FALSE(Unseal("qv1:" + std::string(10, 'A'), "local secret", untouched));
  EXPECT_FALSE(Unseal(token, "local secret", untouched));
  EXPECT_EQ(untouched, "kept");
}

}  // namespace
}  // namespace qv
