// The Digest answer against the worked examples of its standard, and how challenges are read.
#include <gtest/gtest.h>

#include <string>

#include "halyard/auth.h"

namespace {

using halyard::Auth;
using halyard::detail::DigestAnswer;

// These are the challenge fields without their scheme. Each case prepends "Digest " and optionally
// adds an algorithm.
const char kChallenge[] =
    "realm=\"http-auth@example.org\", qop=\"auth, auth-int\", "
    "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", "
    "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"";
// A fixed client nonce makes every answer deterministic, so whole response values can be compared.
const char kCNonce[] = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";

// Sends a single WWW-Authenticate header for GET /dir/index.html. Digest credentials are used
// unless a case passes others.
std::string Answer(const std::string& aFields,
                   const Auth& aAuth = Auth::digest("Mufasa", "Circle of Life")) {
  return DigestAnswer(aAuth, {{"WWW-Authenticate", aFields}}, "GET", "/dir/index.html", kCNonce);
}

TEST(Digest, AnswersTheWorkedExamplesAndReadsEveryFormOfChallenge) {
  struct {
    const char* Name;
    std::string Challenge;
    // Every case expects either a substring of the answer or, when Want is empty, no answer at all
    // because no challenge could be answered.
    const char* Want;  // a part of the answer ("" for none)
  } cases[] = {
      {"SHA-256", std::string("Digest ") + kChallenge + ", algorithm=SHA-256",
       "response=\"753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1\""},
      {"MD5", std::string("Digest ") + kChallenge + ", algorithm=MD5",
       "response=\"8ca523f5e9506fed4657c9700eebdbec\""},
      {"MD5 by default", std::string("Digest ") + kChallenge,
       "response=\"8ca523f5e9506fed4657c9700eebdbec\""},
      {"after a Basic challenge in the same field",
       std::string("Basic realm=\"a, b\", Digest ") + kChallenge + ", algorithm=SHA-256",
       "response=\"753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1\""},
      {"the first it can answer",
       std::string("Digest ") + kChallenge + ", algorithm=SHA-512-256, " + "Digest " + kChallenge +
           ", algorithm=MD5",
       "algorithm=MD5, response=\"8ca523f5e9506fed4657c9700eebdbec\""},
      {"the rest of the answer", std::string("Digest ") + kChallenge,
       "Digest username=\"Mufasa\", realm=\"http-auth@example.org\", "
       "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", uri=\"/dir/index.html\", "},
      {"qop, nc, cnonce, opaque", std::string("Digest ") + kChallenge,
       "qop=auth, nc=00000001, cnonce=\"f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ\", "
       "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\""},
      // SHA-256("Mufasa:http-auth@example.org")
      {"userhash", std::string("Digest ") + kChallenge + ", algorithm=SHA-256, userhash=true",
       "username=\"a947aad205e80e429958a387394944c6b496301e79f89d35a4cc23b6ee12b5b6\""},
      {"without qop (RFC 2069)", "Digest realm=\"r\", nonce=\"n\"", "response=\""},
      {"auth-int only", "Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\"", ""},
      {"no nonce", "Digest realm=\"r\"", ""},
      {"an unknown algorithm", "Digest realm=\"r\", nonce=\"n\", algorithm=SHA-512", ""},
      {"Basic alone", "Basic realm=\"r\"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string answer = Answer(c.Challenge);
    // Testing the first character separates an empty Want, which expects an empty answer, from a
    // substring to look for.
    if (*c.Want)
      EXPECT_NE(answer.find(c.Want), std::string::npos) << answer;
    else
      EXPECT_EQ(answer, "");
  }
  // Basic credentials produce no Digest answer, even to a challenge it could otherwise answer.
  EXPECT_EQ(Answer(std::string("Digest ") + kChallenge, Auth::basic("Mufasa", "x")), "");
}

TEST(Digest, SessionAlgorithmsHashTheClientNonceIn) {
  const std::string plain = Answer(std::string("Digest ") + kChallenge + ", algorithm=MD5");
  const std::string sess = Answer(std::string("Digest ") + kChallenge + ", algorithm=MD5-sess");
  EXPECT_NE(sess.find("algorithm=MD5-sess"), std::string::npos) << sess;
  // With the same nonce, client nonce and credentials, the -sess variant must still yield a
  // different response, so comparing each answer from "response=" onward shows the client nonce
  // entered the hash.
  EXPECT_NE(plain.substr(plain.find("response=")), sess.substr(sess.find("response=")));
}

}  // namespace
