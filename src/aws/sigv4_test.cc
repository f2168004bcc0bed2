// Signatures checked against cases of the cloud's published SigV4 test suite
// (the expected signatures were recomputed with Python's hmac and hashlib
// before they were written here).
#include "aws/sigv4.h"

#include <gtest/gtest.h>

#include <chrono>

namespace hx::aws {
namespace {

// The signing key comes back as raw bytes; this turns it into lower-case hex to compare with the
// expected text. The loop variable is unsigned so that bytes from 0x80 up do not become negative
// indexes.
std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// The session token is empty, so SignV4 adds no X-Amz-Security-Token unless a test sets one on a
// copy.
const Credentials kExample{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "",
                           std::nullopt};
// 2015-08-30 12:36:00 UTC, the suite's time.
const WallTime kSuiteTime{std::chrono::seconds(1440938160)};

// Checks the key chain by itself. If this passes and the cases below fail, the canonical text is
// the place to look.
TEST(SigV4, SigningKeyOfTheDocumentedExample) {
  EXPECT_EQ(Hex(DeriveSigningKey(kExample.SecretAccessKey, "20120215", "us-east-1", "iam")),
            "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");
}

// Each case varies one part of the canonical request, such as the method, the body, header
// spacing, query order or path, so a failing name points to the helper at fault.
TEST(SigV4, SuiteCases) {
  struct Case {
    const char* name;
    const char* method;
    const char* url;
    std::vector<std::pair<std::string, std::string>> extra_headers;
    const char* body;
    // The names expected in the Authorization header: lower case, sorted, and including
    // x-amz-date, which SignV4 adds itself.
    const char* signed_headers;
    const char* signature;
  };
  // The first and last cases share one signature, since "//./" must fold to the same "/" as the
  // plain URL. The query case lists Param2 first, and its signature holds only if the pairs are
  // sorted before signing.
  const Case cases[] = {
      {"get-vanilla",
       "GET",
       "https://example.amazonaws.com/",
       {},
       "",
       "host;x-amz-date",
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"post-vanilla",
       "POST",
       "https://example.amazonaws.com/",
       {},
       "",
       "host;x-amz-date",
       "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
      {"post-x-www-form-urlencoded",
       "POST",
       "https://example.amazonaws.com/",
       {{"Content-Type", "application/x-www-form-urlencoded"}},
       "Param1=value1",
       "content-type;host;x-amz-date",
       "ff11897932ad3f4e8b18135d722051e5ac45fc38421b1da7b9d196a0fe09473a"},
      {"get-header-value-trim",
       "GET",
       "https://example.amazonaws.com/",
       {{"My-Header1", " value1"}, {"My-Header2", " \"a   b   c\""}},
       "",
       "host;my-header1;my-header2;x-amz-date",
       "acc3ed3afb60bb290fc8d2dd0098b9911fcaa05412b367055dee359757a9c736"},
      {"get-vanilla-query-order-key-case",
       "GET",
       "https://example.amazonaws.com/?Param2=value2&Param1=value1",
       {},
       "",
       "host;x-amz-date",
       "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
      // Empty and dot segments fold away; the canonical path is "/".
      {"get-slashes-and-dots",
       "GET",
       "https://example.amazonaws.com//./",
       {},
       "",
       "host;x-amz-date",
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new request for each case, because SignV4 appends to the headers it is given.
    net::Request req;
    req.method = c.method;
    req.url = c.url;
    req.body = c.body;
    // SignV4 does not derive Host from the URL, so it has to be set before signing to appear among
    // the signed headers.
    req.headers = {{"Host", "example.amazonaws.com"}};
    for (const auto& h : c.extra_headers) req.headers.push_back(h);
    auto signature = SignV4(req, kExample, "us-east-1", "service", kSuiteTime);
    ASSERT_TRUE(signature) << signature.error().message();
    EXPECT_EQ(*signature, c.signature);
    // Authorization must come last, as it is added once the signature is known.
    EXPECT_EQ(req.headers.back(),
              (std::pair<std::string, std::string>(
                  "Authorization",
                  std::string("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/"
                              "service/aws4_request, SignedHeaders=") +
                      c.signed_headers + ", Signature=" + c.signature)));
    // With no session token, the date is the header added just before Authorization.
    EXPECT_EQ(req.headers[req.headers.size() - 2],
              (std::pair<std::string, std::string>("X-Amz-Date", "20150830T123600Z")));
  }
}

TEST(SigV4, SessionTokenIsSentAndSigned) {
  Credentials temporary = kExample;
  temporary.SessionToken = "TOKEN/with+chars==";
  net::Request req;
  req.method = "POST";
  req.url = "https://example.amazonaws.com/";
  req.headers = {{"Host", "example.amazonaws.com"}};
  auto signature = SignV4(req, temporary, "us-east-1", "service", kSuiteTime);
  ASSERT_TRUE(signature);
  // post-vanilla with the token header, computed with Python's hmac.
  EXPECT_EQ(*signature, "5122c42c816ac42e43c556e578ff1621d94e94f292a32161a58ebcd9933995cc");
  // The order is Host at 0, X-Amz-Date at 1, the token at 2 and Authorization at 3. The token is
  // sent unchanged, with its "/", "+" and "=" not encoded.
  EXPECT_EQ(req.headers[2],
            (std::pair<std::string, std::string>("X-Amz-Security-Token", "TOKEN/with+chars==")));
  // The comma at the end of the searched text closes the list, so a further signed header would
  // make the search fail.
  EXPECT_NE(req.headers.back().second.find("SignedHeaders=host;x-amz-date;x-amz-security-token,"),
            std::string::npos);
}

}  // namespace
}  // namespace hx::aws
