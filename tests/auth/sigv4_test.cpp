/*
 * Pins AWS Signature Version 4 from the bottom up: the derived key, then signatures over given
 * canonical requests, then the complete caller-identity request and the body that carries it to
 * the exchange. The first two tests compare with literal results. The last computes its expected
 * signature with the same functions, so it relies on those two to show that they are right. Time
 * and nonce are passed in, which makes every result repeatable.
 */
#include "auth/aws_sigv4.hpp"

#include <gtest/gtest.h>

#include "base/time.hpp"

namespace quorveld::auth::aws {
namespace {

// The example secret from the public AWS documentation; the literal signatures below hold only for
// this exact text.
constexpr std::string_view kSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
constexpr std::string_view kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The key is bound to date, region and service as well as the secret, so changing any argument
// changes the result.
TEST(SigV4, SigningKeyMatchesThePublishedDerivation) {
  EXPECT_EQ(to_hex(signing_key(kSecret, "20120215", "us-east-1", "iam")),
            "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");
}

TEST(SigV4, SignaturesMatchTheTestSuite) {
  struct Case {
    std::string_view name;
    std::string canonical_request;
    std::string_view signature;
  };
  const std::string hash_form = "9095672bbd1f56dfc5b65f3e153adc8731a4a654192329106275f4c7b24d0b6e";
  // Each request lists the method, path, query, headers, signed header names and body hash. The
  // query is empty but still takes up a line, hence the "\n\n" after the path. The first two rows
  // differ only in the method.
  const Case cases[] = {
      {"get-vanilla",
       fmt::format("GET\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\nhost;x-amz-date\n{}", kEmptyHash),
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"post-vanilla",
       fmt::format("POST\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\nhost;x-amz-date\n{}", kEmptyHash),
       "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
      {"post-x-www-form-urlencoded",
       fmt::format("POST\n/\n\ncontent-type:application/x-www-form-urlencoded\nhost:example.amazonaws.com\n"
                   "x-amz-date:20150830T123600Z\n\ncontent-type;host;x-amz-date\n{}",
                   hash_form),
       "ff11897932ad3f4e8b18135d722051e5ac45fc38421b1da7b9d196a0fe09473a"},
  };
  for (const Case& c : cases) {
    // The day appears in the timestamp, the scope and the key derivation, and all three must
    // agree.
    std::string to_sign =
        string_to_sign("20150830T123600Z", "20150830/us-east-1/service/aws4_request", c.canonical_request);
    EXPECT_EQ(signature(kSecret, "20150830", "us-east-1", "service", to_sign), c.signature) << c.name;
  }
  // Ties the hash used in the form request to the body it stands for.
  EXPECT_EQ(to_hex(sha256("Param1=value1")), hash_form);
}

TEST(SigV4, CallerIdentityRequestIsCanonicalAndSigned) {
  // One second before midnight UTC at the end of a month, so formatting in a time zone east of UTC
  // would show up as a different date.
  const SystemTime t = parse_rfc3339("2025-01-31T23:59:59Z");
  EXPECT_EQ(amz_timestamp(t), "20250131T235959Z");
  EXPECT_EQ(amz_date(t), "20250131");

  Credentials plain{"AKIDEXAMPLE", SecretString(std::string(kSecret)), std::nullopt};
  const std::string nonce = "zp1_01890000-0000-7000-8000-000000000000";
  auto s = sign_get_caller_identity(plain, "eu-west-1", t, nonce);
  // The host follows the region, and the nonce is among the signed headers, which are sorted by
  // name.
  EXPECT_EQ(s.canonical_request,
            "POST\n/\n\n"
            "content-type:application/x-www-form-urlencoded; charset=utf-8\n"
            "host:sts.eu-west-1.amazonaws.com\n"
            "x-amz-date:20250131T235959Z\n"
            "x-amz-korrin-nonce:zp1_01890000-0000-7000-8000-000000000000\n\n"
            "content-type;host;x-amz-date;x-amz-korrin-nonce\n"
            "ab821ae955788b0e33ebd34c208442ccfc2d406e2edc5e7a39bd6458fbb4f843");
  // Uses the canonical request checked just above, so a mismatch here points to the scope or the
  // signing step.
  const std::string expected_sig =
      signature(kSecret, "20250131", "eu-west-1", "sts",
                string_to_sign("20250131T235959Z", "20250131/eu-west-1/sts/aws4_request", s.canonical_request));
  EXPECT_EQ(s.authorization.expose(),
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20250131/eu-west-1/sts/aws4_request, "
            "SignedHeaders=content-type;host;x-amz-date;x-amz-korrin-nonce, Signature=" +
                expected_sig);
  // The doubled braces are format escapes for single ones. The nonce, region and timestamp are
  // sent beside the authorization, with the values that went into the signature.
  EXPECT_EQ(exchange_body(s, "eu-west-1", std::nullopt).expose(),
            fmt::format(R"({{"authorization":"{}","nonce":"{}","region":"eu-west-1","session_token":null,)"
                        R"("timestamp":"20250131T235959Z"}})",
                        s.authorization.expose(), nonce));

  Credentials session{"AKIDEXAMPLE", SecretString(std::string(kSecret)), SecretString(std::string("sess"))};
  auto with_token = sign_get_caller_identity(session, "eu-west-1", t, nonce);
  // A session token is signed too. It has to appear both as a header and in the list of names,
  // after the nonce because "s" sorts after "k".
  EXPECT_NE(with_token.canonical_request.find("x-amz-korrin-nonce:" + nonce + "\nx-amz-security-token:sess\n\n"
                                              "content-type;host;x-amz-date;x-amz-korrin-nonce;x-amz-security-token\n"),
            std::string::npos);
  // Another nonce in the same second gives another signature.
  auto other = sign_get_caller_identity(plain, "eu-west-1", t, "zp1_other");
  EXPECT_NE(other.authorization.expose(), s.authorization.expose());
}

}  // namespace
}  // namespace quorveld::auth::aws
