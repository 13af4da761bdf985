// Credentials on the wire and query parameters (see auth.h).
#include "halyard/auth.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <map>
#include <stdexcept>

#include "platform/CodePage.h"
#include "platform/SysUtils.h"

namespace halyard::detail {

namespace {

// The three-character constructor keeps the NUL, which a plain literal would end at.
bool HasBreak(const std::string& aText) {
  return aText.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

// One challenge of a www-authenticate field: its scheme (lower case) and parameters (names in
// lower case, values unquoted).
struct TChallenge {
  std::string Scheme;
  std::map<std::string, std::string> Params;
};

// The challenges of the fields: "Scheme a=1, b="x, y", Other c=2" holds two.
std::vector<TChallenge> ParseChallenges(const Headers& aFields) {
  std::vector<TChallenge> out;
  // Only www-authenticate fields are parsed, the name compared in lower case; challenges from all
  // such fields go into one list.
  for (const auto& [name, value] : aFields) {
    if (LowerCase(name) != "www-authenticate") continue;
    const std::string& v = value;
    size_t i = 0;
    auto skip = [&](const char* aSet) {
      while (i < v.size() && std::strchr(aSet, v[i])) ++i;
    };
    // A token runs to the next space, tab, comma, '=' or '"', and may be empty.
    auto token = [&] {
      const size_t from = i;
      while (i < v.size() && !std::strchr(" \t,=\"", v[i])) ++i;
      return v.substr(from, i - from);
    };
    while (i < v.size()) {
      skip(" \t,");
      std::string word = token();
      if (word.empty()) {
        // Stepping past the character keeps the loop moving; without it i would stay put and the
        // loop would not end.
        if (i < v.size()) ++i;  // a stray '=' or '"'
        continue;
      }
      skip(" \t");
      // A word followed by '=' is a parameter of the latest challenge; any other word starts a new
      // one. In "Digest realm="a", nonce=x", "Digest" pushes a challenge, then realm gets a and
      // nonce gets x. A '=' before any challenge makes the word a scheme.
      if (i < v.size() && v[i] == '=' && !out.empty()) {
        ++i;
        skip(" \t");
        std::string param;
        if (i < v.size() && v[i] == '"') {
          // Inside quotes a backslash takes the next character as it is: "a\"b" yields a"b. With
          // no closing quote the value runs to the end.
          for (++i; i < v.size() && v[i] != '"'; ++i) {
            if (v[i] == '\\' && i + 1 < v.size()) ++i;
            param += v[i];
          }
          // Steps past the closing quote, or past the end, which ends the loop.
          ++i;
        } else {
          param = token();
          while (i < v.size() && v[i] == '=') param += v[i++];  // token68's padding
        }
        out.back().Params[LowerCase(word)] = param;
      } else {
        out.push_back({LowerCase(word), {}});
      }
    }
  }
  return out;
}

// Two lower-case hex digits per octet, high nibble first: 0xA5 gives "a5".
std::string Hex(const unsigned char* aData, size_t aSize) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < aSize; ++i) {
    out += kHex[aData[i] >> 4];
    out += kHex[aData[i] & 15];
  }
  return out;
}

// A failure in OpenSSL becomes an exception rather than an empty digest.
std::string Digest(const EVP_MD* aAlgorithm, const std::string& aText) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  if (!EVP_Digest(aText.data(), aText.size(), out, &size, aAlgorithm, nullptr))
    throw std::runtime_error("the digest could not be computed");
  return Hex(out, size);
}

// A quoted-string's content: '"' and '\' escaped.
std::string Quoted(const std::string& aText) {
  std::string out = "\"";
  for (char ch : aText) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "\"";
}

}  // namespace

// An empty string means the credentials can be sent; otherwise the reason. Basic user names must
// not hold a colon, which would split the pair, and Basic then falls through to the CR, LF and NUL
// check it shares with Digest.
std::string AuthProblem(const Auth& aAuth) {
  switch (aAuth.scheme) {
    case Auth::Scheme::none:
      return "";
    case Auth::Scheme::bearer:
      if (aAuth.token.empty() || HasBreak(aAuth.token) ||
          aAuth.token.find_first_of(" \t") != std::string::npos)
        return "Bearer token refused: it is empty or holds a space, CR, LF or NUL.";
      return "";
    case Auth::Scheme::basic:
      if (aAuth.user.find(':') != std::string::npos)
        return "Basic credentials refused: the user name holds a colon.";
      [[fallthrough]];
    case Auth::Scheme::digest:
      if (HasBreak(aAuth.user) || HasBreak(aAuth.password))
        return "Credentials refused: the user name or password holds CR, LF or NUL.";
      return "";
  }
  return "";
}

// Basic is base64 of "user:password" and Bearer the token as given; Digest and none give an empty
// string, since Digest waits for a challenge (DigestAnswer).
std::string AuthField(const Auth& aAuth) {
  if (aAuth.scheme == Auth::Scheme::basic) {
    const std::string pair = aAuth.user + ":" + aAuth.password;
    return "Basic " + Base64Encode(reinterpret_cast<const uint8_t*>(pair.data()), pair.size());
  }
  if (aAuth.scheme == Auth::Scheme::bearer) return "Bearer " + aAuth.token;
  return "";
}

// Answers the first Digest challenge that has a nonce, a known algorithm and an acceptable qop; an
// empty result means none qualified. An empty aCNonce makes a random 24-hex-digit one.
std::string DigestAnswer(const Auth& aAuth, const Headers& aChallenges, const std::string& aMethod,
                         const std::string& aURI, const std::string& aCNonce) {
  if (aAuth.scheme != Auth::Scheme::digest) return "";
  for (const TChallenge& c : ParseChallenges(aChallenges)) {
    if (c.Scheme != "digest" || !c.Params.count("nonce")) continue;
    auto param = [&](const char* aName) {
      const auto it = c.Params.find(aName);
      return it == c.Params.end() ? std::string() : it->second;
    };
    std::string algorithm = param("algorithm");
    // No algorithm parameter means MD5. A "-sess" suffix is cut and remembered: "SHA-256-sess"
    // becomes sha-256 with session true.
    std::string name = LowerCase(algorithm.empty() ? "MD5" : algorithm);
    const bool session = name.size() > 5 && name.compare(name.size() - 5, 5, "-sess") == 0;
    if (session) name.resize(name.size() - 5);
    const EVP_MD* md = name == "md5" ? EVP_md5() : name == "sha-256" ? EVP_sha256() : nullptr;
    if (!md) continue;
    // qop: "auth" when offered; a challenge offering only auth-int is not answered.
    const std::string offered = LowerCase(param("qop"));
    bool auth = false;
    // Splits qop at commas and compares each trimmed entry: "auth-int, auth" sets auth, "auth-int"
    // alone does not.
    for (size_t at = 0; at <= offered.size() && !offered.empty();) {
      const size_t comma = std::min(offered.find(',', at), offered.size());
      auth = auth || Trim(offered.substr(at, comma - at)) == "auth";
      at = comma + 1;
    }
    // A challenge without qop is answered without nc and cnonce.
    if (!offered.empty() && !auth) continue;
    const std::string realm = param("realm"), nonce = param("nonce");
    std::string cnonce = aCNonce;
    if (cnonce.empty()) {
      unsigned char random[12];
      if (RAND_bytes(random, sizeof random) != 1)
        throw std::runtime_error("no random octets for the cnonce");
      cnonce = Hex(random, sizeof random);
    }
    // Each answer is the first use of its nonce, so the count is 1.
    const std::string nc = "00000001";
    std::string ha1 = Digest(md, aAuth.user + ":" + realm + ":" + aAuth.password);
    if (session) ha1 = Digest(md, ha1 + ":" + nonce + ":" + cnonce);
    const std::string ha2 = Digest(md, aMethod + ":" + aURI);
    // With qop=auth the hash covers HA1:nonce:nc:cnonce:auth:HA2; without qop only HA1:nonce:HA2.
    const std::string response =
        auth ? Digest(md, ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":auth:" + ha2)
             : Digest(md, ha1 + ":" + nonce + ":" + ha2);
    // With userhash=true the name is sent as the hash of user:realm.
    const bool userhash = LowerCase(param("userhash")) == "true";
    std::string field =
        "Digest username=" + Quoted(userhash ? Digest(md, aAuth.user + ":" + realm) : aAuth.user) +
        ", realm=" + Quoted(realm) + ", nonce=" + Quoted(nonce) + ", uri=" + Quoted(aURI);
    // The algorithm is echoed as the server wrote it, not lower-cased.
    if (!algorithm.empty()) field += ", algorithm=" + algorithm;
    field += ", response=" + Quoted(response);
    if (auth) field += ", qop=auth, nc=" + nc + ", cnonce=" + Quoted(cnonce);
    if (c.Params.count("opaque")) field += ", opaque=" + Quoted(param("opaque"));
    if (userhash) field += ", userhash=true";
    if (HasBreak(field)) return "";  // the server's text would end the field
    return field;
  }
  return "";
}

std::string WithParams(const std::string& aURL, const Params& aParams) {
  if (aParams.empty()) return aURL;
  const size_t hash = aURL.find('#');
  const std::string base = aURL.substr(0, hash);
  const std::string fragment = hash == std::string::npos ? "" : aURL.substr(hash);
  const char join = base.find('?') == std::string::npos        ? '?'
                    : base.back() == '?' || base.back() == '&' ? '\0'
                                                               : '&';
  return base + (join ? std::string(1, join) : "") + form_urlencoded(aParams) + fragment;
}

}  // namespace halyard::detail
