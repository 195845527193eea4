/*
 * Builds the OAuth 2.0 requests an account needs, turns the provider's answers into TTokenReply
 * and TDeviceGrant values, and keeps each account's refresh token in a file of its own. Every
 * network call goes through PostForm, which sends one form-encoded POST with libcurl and hands
 * back a JSON object or fills Error; PostTokenForm reads the token fields out of that object. The
 * consent flow calls AuthorizationUrl, reads the redirect back with QueryParameter, then calls
 * ExchangeCode; later logins use RefreshAccessToken. StoreRefreshToken seals the token with Seal
 * before writing it, and LoadRefreshToken opens it with Unseal.
 */
#include "gateway/OAuthClient.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/Exceptions.h"
#include "gateway/OAuthCrypto.h"
#include "platform/Files.h"

namespace qv {

namespace {

// Percent-encodes every byte outside the unreserved letters, digits and "-._~" as two upper-case
// hex digits, so a space becomes "%20" and '@' (0x40) becomes "%40", ready for a query or a form
// body.
std::string Escaped(const std::string& Text) {
  std::string out;
  static const char* const kHex = "0123456789ABCDEF";
  for (unsigned char c : Text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Decodes a query component: '+' becomes a space and '%' with two hex digits becomes that byte; a
// '%' without them is copied as it stands, so "%zz" stays "%zz".
std::string Unescaped(const std::string& Text) {
  std::string out;
  for (size_t i = 0; i < Text.size(); ++i) {
    if (Text[i] == '+') {
      out += ' ';
    } else if (Text[i] == '%' && i + 2 < Text.size() &&
               std::isxdigit(static_cast<unsigned char>(Text[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(Text[i + 2]))) {
      out += static_cast<char>(std::stoi(Text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += Text[i];
    }
  }
  return out;
}

// The string at Key, or an empty string when the key is absent or holds a number, null or object,
// so callers test emptiness instead of catching nlohmann's type errors.
std::string Text(const nlohmann::json& Json, const char* Key) {
  return Json.contains(Key) && Json[Key].is_string() ? Json[Key].get<std::string>() : std::string();
}

// libcurl's write callback appends each chunk to the std::string given as CURLOPT_WRITEDATA;
// returning any count other than Size * Count would make libcurl abort the transfer.
size_t Collect(char* Data, size_t Size, size_t Count, void* Into) {
  static_cast<std::string*>(Into)->append(Data, Size * Count);
  return Size * Count;
}

// One form POST to the provider: its JSON answer, or Error (the provider's words or the
// transport's).
nlohmann::json PostForm(const std::string& Url, const std::string& Form, const std::string& CaFile,
                        std::string& Error) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) {
    Error = "libcurl could not start";
    return nullptr;
  }
  std::string body;
  // libcurl writes its detailed message here on failure; it starts empty so the message can fall
  // back to curl_easy_strerror when libcurl leaves it blank.
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl.get(), CURLOPT_URL, Url.c_str());
  // POSTFIELDS makes this a POST with Form as its body; libcurl keeps only the pointer, so Form
  // must outlive curl_easy_perform.
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, Form.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error);
  // Caps the whole exchange at 30 seconds; NOSIGNAL keeps libcurl from using signals for that
  // timeout, since these calls run off the gateway's loop.
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "https,http");
  // The system's authorities stay; the extra file comes on top.
#ifdef _WIN32
  // (libcurl on OpenSSL reads Windows' own store only when told to.)
  curl_easy_setopt(curl.get(), CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
  if (!CaFile.empty()) curl_easy_setopt(curl.get(), CURLOPT_CAINFO, CaFile.c_str());
#else
  // CAPATH is set together with CAINFO so that naming an extra file does not leave its authorities
  // as the only ones; with no CaFile libcurl's defaults are untouched.
  if (!CaFile.empty()) {
    curl_easy_setopt(curl.get(), CURLOPT_CAINFO, CaFile.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_CAPATH, "/etc/ssl/certs");
  }
#endif
  curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json");
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
  const CURLcode code = curl_easy_perform(curl.get());
  curl_slist_free_all(headers);
  if (code != CURLE_OK) {
    Error = std::string("cannot reach ") + Url + ": " + (*error ? error : curl_easy_strerror(code));
    return nullptr;
  }
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  // With exceptions off, a body that is not JSON, such as an HTML error page, gives a discarded
  // value instead of a throw.
  nlohmann::json json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_discarded() || !json.is_object()) {
    Error = Url + " answered HTTP " + std::to_string(status) + " without JSON";
    return nullptr;
  }
  // A 200 answer carrying an "error" member fails too; Error then reads like "invalid_grant: Token
  // has been revoked", or "HTTP 500" when the provider names no error.
  if (status != 200 || json.contains("error")) {
    Error = Text(json, "error").empty() ? "HTTP " + std::to_string(status) : Text(json, "error");
    if (!Text(json, "error_description").empty()) Error += ": " + Text(json, "error_description");
    return nullptr;
  }
  return json;
}

// A token endpoint's answer.
TTokenReply PostTokenForm(const std::string& Url, const std::string& Form,
                          const std::string& CaFile) {
  // PostForm writes its failure into reply.Error, so an early return leaves Ok false with the
  // reason already filled.
  TTokenReply reply;
  const nlohmann::json json = PostForm(Url, Form, CaFile, reply.Error);
  if (json.is_null()) return reply;
  auto text = [&](const char* Key) { return Text(json, Key); };
  reply.AccessToken = text("access_token");
  reply.RefreshToken = text("refresh_token");
  // ExpiresIn stays 0 when expires_in is missing or not an integer, for example when it is sent as
  // a string.
  if (json.contains("expires_in") && json["expires_in"].is_number_integer())
    reply.ExpiresIn = json["expires_in"].get<int>();
  // Only the access token decides Ok; an empty RefreshToken is accepted.
  reply.Ok = !reply.AccessToken.empty();
  if (!reply.Ok) reply.Error = "the token endpoint gave no access token";
  return reply;
}

// Appended to a form that is already begun, hence the leading '&'; client_secret goes only when
// set, so a public client sends client_id alone.
std::string ClientFields(const TOAuthAccount& Account) {
  std::string form = "&client_id=" + Escaped(Account.ClientId);
  if (!Account.ClientSecret.empty()) form += "&client_secret=" + Escaped(Account.ClientSecret);
  return form;
}

}  // namespace

std::string AuthorizationUrl(const TOAuthAccount& Account, const std::string& RedirectUri,
                             const std::string& State, const std::string& Challenge) {
  std::string url = Account.AuthorizeUrl;
  url += url.find('?') == std::string::npos ? '?' : '&';
  url += "response_type=code&client_id=" + Escaped(Account.ClientId) +
         "&redirect_uri=" + Escaped(RedirectUri) + "&scope=" + Escaped(Account.Scopes) +
         "&state=" + Escaped(State) + "&code_challenge=" + Challenge +
         "&code_challenge_method=S256&login_hint=" + Escaped(Account.User);
  // Google gives a refresh token only when asked for offline access and consent.
  if (Account.Provider == "google") url += "&access_type=offline&prompt=consent";
  return url;
}

// Searches between the first '?' and any '#'; names and values are decoded before comparing and
// the first match wins. For "cb?code=a%2Fb&state=s", "code" gives "a/b"; a bare "code" with no '='
// gives "".
std::string QueryParameter(const std::string& Url, const std::string& Name) {
  const size_t query = Url.find('?');
  if (query == std::string::npos) return "";
  std::string rest = Url.substr(query + 1);
  rest = rest.substr(0, rest.find('#'));
  std::istringstream pairs(rest);
  for (std::string pair; std::getline(pairs, pair, '&');) {
    const size_t eq = pair.find('=');
    if (Unescaped(pair.substr(0, eq)) == Name)
      return eq == std::string::npos ? "" : Unescaped(pair.substr(eq + 1));
  }
  return "";
}

TTokenReply ExchangeCode(const TOAuthAccount& Account, const std::string& Code,
                         const std::string& Verifier, const std::string& RedirectUri,
                         const std::string& CaFile) {
  // The redirect_uri must equal the one passed to AuthorizationUrl, and Verifier must be the one
  // whose challenge went there.
  return PostTokenForm(Account.TokenUrl,
                       "grant_type=authorization_code&code=" + Escaped(Code) +
                           "&redirect_uri=" + Escaped(RedirectUri) +
                           "&code_verifier=" + Escaped(Verifier) + ClientFields(Account),
                       CaFile);
}

TTokenReply RefreshAccessToken(const TOAuthAccount& Account, const std::string& RefreshToken,
                               const std::string& CaFile) {
  return PostTokenForm(
      Account.TokenUrl,
      "grant_type=refresh_token&refresh_token=" + Escaped(RefreshToken) + ClientFields(Account),
      CaFile);
}

TDeviceGrant StartDeviceGrant(const TOAuthAccount& Account, const std::string& CaFile) {
  TDeviceGrant grant;
  const nlohmann::json json =
      PostForm(Account.DeviceUrl, "scope=" + Escaped(Account.Scopes) + ClientFields(Account),
               CaFile, grant.Error);
  if (json.is_null()) return grant;
  grant.DeviceCode = Text(json, "device_code");
  grant.UserCode = Text(json, "user_code");
  grant.VerificationUri = Text(json, "verification_uri");
  grant.VerificationUriComplete = Text(json, "verification_uri_complete");
  // Interval and ExpiresIn keep their defaults of 5 and 600 seconds when the provider leaves them
  // out.
  if (json.contains("interval") && json["interval"].is_number_integer())
    grant.Interval = json["interval"].get<int>();
  if (json.contains("expires_in") && json["expires_in"].is_number_integer())
    grant.ExpiresIn = json["expires_in"].get<int>();
  // verification_uri_complete is optional, so only the other three fields decide Ok.
  grant.Ok = !grant.DeviceCode.empty() && !grant.UserCode.empty() && !grant.VerificationUri.empty();
  if (!grant.Ok) grant.Error = "the device authorization endpoint gave no code";
  return grant;
}

TTokenReply PollDeviceGrant(const TOAuthAccount& Account, const std::string& DeviceCode,
                            const std::string& CaFile) {
  // The device-code grant type is a URN, percent-encoded here in the literal. Until the person
  // agrees, the provider's error, such as "authorization_pending", comes back in Error with Ok
  // false, and the caller asks again after Interval seconds.
  return PostTokenForm(
      Account.TokenUrl,
      "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code&device_code=" +
          Escaped(DeviceCode) + ClientFields(Account),
      CaFile);
}

// AccountName goes into the path as it is, one file per account name.
std::string TokenFile(const std::string& AccountName) {
  return ProgramDataDir() + "/tokens/" + AccountName;
}

void StoreRefreshToken(const std::string& AccountName, const std::string& RefreshToken,
                       const std::string& LocalPassword) {
  const std::string file = TokenFile(AccountName);
  // The data folder is created first, then the tokens folder under it, found by cutting the file
  // name at its last '/'.
  MakePrivateFolder(ProgramDataDir());  // says what fails
  MakePrivateFolder(file.substr(0, file.rfind('/')));
  // Only the sealed token is written; the account name sits beside it in clear.
  const nlohmann::json json = {{"account", AccountName},
                               {"refresh_token", Seal(RefreshToken, LocalPassword)}};
  WriteWholeFile(file, json.dump(2) + "\n", TFileAccess::OwnerOnly);
}

bool LoadRefreshToken(const std::string& AccountName, const std::string& LocalPassword,
                      std::string& RefreshToken, TWords& Why) {
  std::string text;
  if (!ReadWholeFile(TokenFile(AccountName), text)) {
    Why = TWords(TSay::NotAuthorised, {AccountName});
    return false;
  }
  // Each failure has its own message: no file, a file that is not JSON or has no string
  // refresh_token, and a seal that will not open, which Unseal gives for a wrong password and an
  // altered file alike.
  const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.contains("refresh_token") ||
      !json["refresh_token"].is_string()) {
    Why = TWords(TSay::TokenFileDamaged, {AccountName});
    return false;
  }
  if (!Unseal(json["refresh_token"].get<std::string>(), LocalPassword, RefreshToken)) {
    Why = TWords(TSay::WrongAccountPassword, {AccountName});
    return false;
  }
  return true;
}

}  // namespace qv
