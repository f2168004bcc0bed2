/*
 * Runs DiscoverSettings over a table of made-up environments and home directories and checks what
 * it finds or which error it gives. One loop takes the cases in turn: it builds an Environment,
 * writes the case's files under a home directory of its own, calls DiscoverSettings and compares
 * the result. The sample config and credentials texts hold decoy entries beside the right ones, so
 * a lookup that reads the wrong section shows up as a wrong value. The variables and the home
 * directory are passed in, not taken from the process.
 */
#include "aws/discovery.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "temp_dir.h"

namespace hx::aws {
namespace {

namespace fs = std::filesystem;

// One row of the table. Rows use designated initializers, which must follow the order of the
// fields here; a field left out keeps its default. A null `error` means that discovery must
// succeed.
struct Case {
  const char* name;
  // "$T" in a value stands for the test's scratch directory. The instance
  // metadata service is off unless a case points it somewhere.
  std::map<std::string, std::string> vars = {};
  // Files by path below the scratch directory, which is also the home.
  std::map<std::string, std::string> files = {};
  // Either the error's text contains this...
  const char* error = nullptr;
  // ...or these are found.
  const char* region = "";
  // Compared in each row that expects success, as the region and the secret are, so leaving one
  // out demands an empty value rather than skipping the check.
  const char* key_id = "";
  const char* secret = "";
  // Compared even when left empty. The row with half a key pair sets AWS_SESSION_TOKEN to
  // "tok-env" but expects "", so the environment's token must not end up beside the keys from the
  // file.
  const char* token = "";
  // Left empty, the endpoint is not checked at all, unlike the fields around it.
  const char* endpoint = "";
  const char* ca_pem = "";
};

// The body is far too short for a real certificate. The row that uses it expects the same text
// back in ca_pem, so discovery has to hand the file on unchanged and must not insist on decoding
// it.
const char kPem[] = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";

// Each section sets a trap or a special case. "[dev]" lacks the "profile " prefix that this file
// needs, so its region must lose to the one in "[profile dev]". The indented region below "s3 ="
// belongs to that setting and must not replace ca-central-1. "role" has no keys, only a role_arn,
// and must end in an error.
const char kConfig[] = R"(# shared settings
[default]
region = us-east-2
[dev]
region = wrong-profile-syntax
[profile dev]
region=eu-north-1
  ; an indented comment
[profile nested]
region = ca-central-1
s3 =
  region = not-this-one
[profile role]
role_arn = arn:aws:iam::123456789012:role/x
source_profile = default
region = us-west-1
[profile keys-in-config]
region = sa-east-1
aws_access_key_id = AKIDCONFIG
aws_secret_access_key = shh-config
)";

// The same profiles under bare section names, partly written without spaces around "=". There is
// no "keys-in-config" or "role" section here, so for those two profiles the search has to go on to
// the config file.
const char kCredentials[] = R"([default]
aws_access_key_id = AKIDDEFAULT
aws_secret_access_key = shh-default
[dev]
aws_access_key_id=AKIDDEV
aws_secret_access_key=shh-dev
aws_session_token=tok-dev
[nested]
aws_access_key_id = AKIDNESTED
aws_secret_access_key = shh-nested
)";

// The paths are relative to a case's home directory and match the default places of the two files,
// so they are found without AWS_CONFIG_FILE or AWS_SHARED_CREDENTIALS_FILE.
const std::map<std::string, std::string> kHomeFiles = {{".aws/config", kConfig},
                                                       {".aws/credentials", kCredentials}};

TEST(DiscoverSettings, FindsRegionCredentialsAndEndpoint) {
  // Rows that expect success come first, then those that expect an error. A precedence row sets
  // both the winner and the loser: with AWS_REGION eu-west-1, AWS_DEFAULT_REGION us-west-2 and
  // us-east-2 in the profile, only eu-west-1 passes. An error row gives just enough to get past
  // the earlier lookups, such as a region when the credentials are to fail.
  const Case cases[] = {
      {.name = "everything from the environment",
       .vars = {{"AWS_REGION", "eu-west-1"},
                {"AWS_ACCESS_KEY_ID", "AKIDENV"},
                {"AWS_SECRET_ACCESS_KEY", "shh-env"},
                {"AWS_SESSION_TOKEN", "tok-env"}},
       .files = kHomeFiles,
       .region = "eu-west-1",
       .key_id = "AKIDENV",
       .secret = "shh-env",
       .token = "tok-env",
       .endpoint = "https://ssm.eu-west-1.amazonaws.com/"},
      {.name = "AWS_REGION before AWS_DEFAULT_REGION",
       .vars = {{"AWS_REGION", "eu-west-1"}, {"AWS_DEFAULT_REGION", "us-west-2"}},
       .files = kHomeFiles,
       .region = "eu-west-1",
       .key_id = "AKIDDEFAULT",
       .secret = "shh-default"},
      {.name = "AWS_DEFAULT_REGION before the profile",
       .vars = {{"AWS_DEFAULT_REGION", "us-west-2"}},
       .files = kHomeFiles,
       .region = "us-west-2",
       .key_id = "AKIDDEFAULT",
       .secret = "shh-default"},
      {.name = "the default profile",
       .files = kHomeFiles,
       .region = "us-east-2",
       .key_id = "AKIDDEFAULT",
       .secret = "shh-default",
       .endpoint = "https://ssm.us-east-2.amazonaws.com/"},
      {.name = "AWS_PROFILE: [profile dev] in config, [dev] in credentials",
       .vars = {{"AWS_PROFILE", "dev"}},
       .files = kHomeFiles,
       .region = "eu-north-1",
       .key_id = "AKIDDEV",
       .secret = "shh-dev",
       .token = "tok-dev"},
      {.name = "nested settings and comments are skipped",
       .vars = {{"AWS_PROFILE", "nested"}},
       .files = kHomeFiles,
       .region = "ca-central-1",
       .key_id = "AKIDNESTED",
       .secret = "shh-nested"},
      {.name = "keys in the config file",
       .vars = {{"AWS_PROFILE", "keys-in-config"}},
       .files = kHomeFiles,
       .region = "sa-east-1",
       .key_id = "AKIDCONFIG",
       .secret = "shh-config"},
      {.name = "environment keys before the files",
       .vars = {{"AWS_ACCESS_KEY_ID", "AKIDENV"}, {"AWS_SECRET_ACCESS_KEY", "shh-env"}},
       .files = kHomeFiles,
       .region = "us-east-2",
       .key_id = "AKIDENV",
       .secret = "shh-env"},
      {.name = "half a key pair in the environment is passed over",
       .vars = {{"AWS_ACCESS_KEY_ID", "AKIDENV"}, {"AWS_SESSION_TOKEN", "tok-env"}},
       .files = kHomeFiles,
       .region = "us-east-2",
       .key_id = "AKIDDEFAULT",
       .secret = "shh-default"},
      {.name = "AWS_CONFIG_FILE and AWS_SHARED_CREDENTIALS_FILE",
       .vars = {{"AWS_CONFIG_FILE", "$T/etc/cfg"}, {"AWS_SHARED_CREDENTIALS_FILE", "$T/etc/keys"}},
       .files = {{".aws/config", kConfig},
                 {".aws/credentials", kCredentials},
                 {"etc/cfg", "[default]\nregion = ap-south-1\n"},
                 {"etc/keys",
                  "[default]\naws_access_key_id = AKIDOTHER\n"
                  "aws_secret_access_key = shh-other\n"}},
       .region = "ap-south-1",
       .key_id = "AKIDOTHER",
       .secret = "shh-other"},
      {.name = "endpoint from AWS_ENDPOINT_URL",
       .vars = {{"AWS_ENDPOINT_URL", "http://127.0.0.1:4566"}},
       .files = kHomeFiles,
       .region = "us-east-2",
       .key_id = "AKIDDEFAULT",
       .secret = "shh-default",
       .endpoint = "http://127.0.0.1:4566"},
      {.name = "AWS_ENDPOINT_URL_SSM before AWS_ENDPOINT_URL",
       .vars = {{"AWS_ENDPOINT_URL", "http://127.0.0.1:4566"},
                {"AWS_ENDPOINT_URL_SSM", "https://ssm.internal.example/"}},
       .files = kHomeFiles,
       .region = "us-east-2",
       .key_id = "AKIDDEFAULT",
       .secret = "shh-default",
       .endpoint = "https://ssm.internal.example/"},
      {.name = "endpoint of a China region",
       .vars = {{"AWS_REGION", "cn-north-1"}},
       .files = kHomeFiles,
       .region = "cn-north-1",
       .key_id = "AKIDDEFAULT",
       .secret = "shh-default",
       .endpoint = "https://ssm.cn-north-1.amazonaws.com.cn/"},
      {.name = "a named profile missing from both files does not matter when unread",
       .vars = {{"AWS_PROFILE", "gone"},
                {"AWS_REGION", "eu-west-1"},
                {"AWS_ACCESS_KEY_ID", "AKIDENV"},
                {"AWS_SECRET_ACCESS_KEY", "shh-env"}},
       .region = "eu-west-1",
       .key_id = "AKIDENV",
       .secret = "shh-env"},

      {.name = "CA roots and proxies from the environment",
       .vars = {{"AWS_CA_BUNDLE", "$T/roots.pem"}, {"HTTPS_PROXY", "http://proxy.example:3128"}},
       .files = {{".aws/config", kConfig}, {".aws/credentials", kCredentials}, {"roots.pem", kPem}},
       .region = "us-east-2",
       .key_id = "AKIDDEFAULT",
       .secret = "shh-default",
       .ca_pem = kPem},

      {.name = "nothing anywhere", .error = "no region: not in AWS_REGION"},
      {.name = "no files, metadata off: no credentials",
       .vars = {{"AWS_REGION", "eu-west-1"}},
       .error = "no credentials: not in AWS_ACCESS_KEY_ID/AWS_SECRET_ACCESS_KEY or profile "
                "\"default\""},
      {.name = "a region but no credentials in the files",
       .files = {{".aws/config", "[default]\nregion = eu-west-1\n"}},
       .error = "disabled by AWS_EC2_METADATA_DISABLED"},
      {.name = "a named profile missing from both files",
       .vars = {{"AWS_PROFILE", "gone"}},
       .files = kHomeFiles,
       .error = "profile \"gone\" (AWS_PROFILE) is in neither"},
      {.name = "a profile that assumes a role",
       .vars = {{"AWS_PROFILE", "role"}},
       .files = kHomeFiles,
       .error = "through \"role_arn\", which this client does not support"},
      {.name = "no metadata service listening",
       .vars = {{"AWS_REGION", "eu-west-1"},
                {"AWS_EC2_METADATA_DISABLED", ""},
                {"AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://127.0.0.1:1"}},
       .error = "instance metadata: Put \"http://127.0.0.1:1/latest/api/token\": "},
      {.name = "a region that cannot be a host name",
       .vars = {{"AWS_REGION", "evil.example/x"}},
       .files = kHomeFiles,
       .error = "invalid region \"evil.example/x\""},
      {.name = "an endpoint that is not http(s)",
       .vars = {{"AWS_ENDPOINT_URL_SSM", "ftp://127.0.0.1/"}},
       .files = kHomeFiles,
       .error = "parameter store endpoint: invalid URL \"ftp://127.0.0.1/\""},
      {.name = "a missing CA bundle",
       .vars = {{"AWS_CA_BUNDLE", "$T/none.pem"}},
       .files = kHomeFiles,
       .error = "AWS_CA_BUNDLE: open $T/none.pem: no such file or directory"},
      {.name = "a CA bundle without a certificate",
       .vars = {{"AWS_CA_BUNDLE", "$T/.aws/config"}},
       .files = kHomeFiles,
       .error = "AWS_CA_BUNDLE: $T/.aws/config: no PEM certificate in it"},
  };

  hx::testing::TempDir tmp("hx-aws-discovery");
  const std::string& root = tmp.path();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh numbered directory per case, so that files written for one case cannot be found by
    // the next.
    const std::string home = root + "/" + std::to_string(n++);
    Environment env;
    env.home = home;
    // Set before the case's own variables so that a case can override it. The "no metadata service
    // listening" row sets it to "", which turns the service on again.
    env.vars["AWS_EC2_METADATA_DISABLED"] = "true";
    // The pair is copied, not bound by reference, because the value is edited below and the table
    // is const.
    for (auto [k, v] : c.vars) {
      // Only the first "$T" in a value is replaced, so a value can name the scratch directory
      // once.
      if (size_t at = v.find("$T"); at != std::string::npos) v.replace(at, 2, home);
      env.vars[k] = v;
    }
    for (const auto& [path, text] : c.files) {
      fs::create_directories(fs::path(home + "/" + path).parent_path());
      // The stream is a temporary: it is flushed and closed at the end of this statement, before
      // DiscoverSettings reads the file.
      std::ofstream(home + "/" + path) << text;
    }

    auto s = DiscoverSettings(env);
    if (c.error) {
      // A failed ASSERT leaves the whole test, so the cases after it do not run; a failed EXPECT
      // lets the loop go on.
      ASSERT_FALSE(s) << "found region " << s->region;
      std::string error = c.error;
      // The expected text may hold the path too, as in "open $T/none.pem", and needs the same
      // replacement as the variables.
      if (size_t at = error.find("$T"); at != std::string::npos) error.replace(at, 2, home);
      EXPECT_NE(s.error().message().find(error), std::string::npos) << s.error().message();
      // The sample secrets all start with "shh-", so this one search shows whether an error text
      // gives any of them away.
      EXPECT_EQ(s.error().message().find("shh-"), std::string::npos) << s.error().message();
      continue;
    }
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->region, c.region);
    EXPECT_EQ(s->credentials.AccessKeyId, c.key_id);
    EXPECT_EQ(s->credentials.SecretAccessKey, c.secret);
    EXPECT_EQ(s->credentials.SessionToken, c.token);
    // Keys from variables and files carry no expiry, so there must be nothing to refresh either.
    EXPECT_FALSE(s->credentials.Expires);
    EXPECT_FALSE(s->refresh);
    if (*c.endpoint) {
      EXPECT_EQ(s->endpoint, c.endpoint);
    }
    EXPECT_EQ(s->ca_pem, c.ca_pem);
    // Proxies are read from the environment given, not the process's.
    ASSERT_TRUE(s->getenv);
    EXPECT_EQ(s->getenv("HTTPS_PROXY"), env.Get("HTTPS_PROXY"));
  }
}

}  // namespace
}  // namespace hx::aws
