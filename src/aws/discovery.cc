/*
 * Works out the region, endpoint, extra CA certificates and credentials for the parameter store.
 * Environment variables come first, then the shared profile files, then the instance metadata
 * service, and each later source is touched only when the earlier ones gave nothing. The region is
 * settled first because the default endpoint is built from it. One Discovery object serves both
 * the region and the credentials lookup, so the files are read at most once and the metadata
 * client is shared. The result also carries a refresh function when role credentials expire.
 */
#include "aws/discovery.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "aws/imds.h"
#include "aws/url.h"
#include "core/strings.h"

namespace hx::aws {
namespace {

// Sections of an INI file, their keys lower-cased.
using Ini = std::map<std::string, std::map<std::string, std::string>>;

// The shared files' format: "[section]" headers, "key = value" lines, "#" and
// ";" comments. An indented line continues the key above it (nested settings
// such as those of one service); the client needs none of them and skips them.
Ini ParseIni(std::istream& in) {
  Ini ini;
  std::map<std::string, std::string>* section = nullptr;
  std::string line;
  while (std::getline(in, line)) {
    std::string_view t = TrimSpace(line);
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    // Indentation has to be tested on the untrimmed line. The line cannot be empty here, since its
    // trimmed form is not.
    if (line[0] == ' ' || line[0] == '\t') continue;
    if (t[0] == '[') {
      // "[ profile dev ]" yields "profile dev". A header without "]" clears the section, so the
      // keys below it are skipped instead of landing in the previous one. A repeated header
      // reopens the same section, where later keys overwrite earlier ones.
      size_t close = t.find(']');
      section = close == std::string_view::npos
                    ? nullptr
                    : &ini[std::string(TrimSpace(t.substr(1, close - 1)))];
      continue;
    }
    // Only the first "=" splits the line, so "a = b=c" gives key "a" and value "b=c".
    size_t eq = t.find('=');
    if (section == nullptr || eq == std::string_view::npos) continue;
    (*section)[ToLower(TrimSpace(t.substr(0, eq)))] = TrimSpace(t.substr(eq + 1));
  }
  return ini;
}

// Reads the profile settings lazily: only a lookup that reaches the files
// opens them, and only then can a missing named profile fail it.
class Profiles {
 public:
  explicit Profiles(const Environment& env) {
    name_ = env.Get("AWS_PROFILE");
    // Only a profile other than the default must exist.
    named_ = !name_.empty() && name_ != "default";
    if (name_.empty()) name_ = "default";
    config_path_ = env.Get("AWS_CONFIG_FILE");
    if (config_path_.empty()) config_path_ = env.home + "/.aws/config";
    credentials_path_ = env.Get("AWS_SHARED_CREDENTIALS_FILE");
    if (credentials_path_.empty()) credentials_path_ = env.home + "/.aws/credentials";
  }

  const std::string& name() const { return name_; }
  const std::string& config_path() const { return config_path_; }
  const std::string& credentials_path() const { return credentials_path_; }

  // The profile's section in the config file, and in the credentials file.
  Result<const std::map<std::string, std::string>*> Config() {
    // Success may still carry a null pointer, when this file has no section for the profile; Value
    // accepts that. The pointer refers to maps held by this object and must not outlive it.
    if (auto r = Load(); !r) return std::unexpected(r.error());
    return config_;
  }
  Result<const std::map<std::string, std::string>*> Credentials() {
    if (auto r = Load(); !r) return std::unexpected(r.error());
    return credentials_;
  }

 private:
  static Ini Read(const std::string& path) {
    std::ifstream in(path);
    // A file that cannot be opened counts as empty, so a missing file is no error by itself.
    return in ? ParseIni(in) : Ini();
  }

  Result<void> Load() {
    if (!loaded_) {
      loaded_ = true;
      config_file_ = Read(config_path_);
      credentials_file_ = Read(credentials_path_);
      // The config file prefixes named profiles and the credentials file does not: "dev" is looked
      // up as "profile dev" here and as "dev" below, while "default" is the same in both.
      auto c = config_file_.find(name_ == "default" ? name_ : "profile " + name_);
      if (c != config_file_.end()) config_ = &c->second;
      auto k = credentials_file_.find(name_);
      if (k != credentials_file_.end()) credentials_ = &k->second;
    }
    // Tested on every call, not just the first load, so a missing named profile fails each later
    // lookup as well. One file having the section is enough.
    if (named_ && config_ == nullptr && credentials_ == nullptr) {
      return Fail("profile \"" + name_ + "\" (AWS_PROFILE) is in neither " + config_path_ +
                  " nor " + credentials_path_);
    }
    return {};
  }

  std::string name_;
  bool named_ = false;
  std::string config_path_, credentials_path_;
  bool loaded_ = false;
  Ini config_file_, credentials_file_;
  const std::map<std::string, std::string>* config_ = nullptr;
  const std::map<std::string, std::string>* credentials_ = nullptr;
};

std::string Value(const std::map<std::string, std::string>* section, const std::string& key) {
  // A missing section, a missing key and an empty value all read as "", so callers treat them
  // alike.
  if (section == nullptr) return "";
  auto it = section->find(key);
  return it == section->end() ? "" : it->second;
}

// Keys from a profile section, when it has both halves of a key pair.
std::optional<Credentials> KeysIn(const std::map<std::string, std::string>* section) {
  Credentials c;
  c.AccessKeyId = Value(section, "aws_access_key_id");
  c.SecretAccessKey = Value(section, "aws_secret_access_key");
  c.SessionToken = Value(section, "aws_session_token");
  // Halves are not combined across files: an id in one and a secret in the other make no pair. The
  // session token is optional, as long-term keys have none.
  if (c.AccessKeyId.empty() || c.SecretAccessKey.empty()) return std::nullopt;
  return c;
}

// Profiles that get credentials in ways this client does not follow; falling
// through to the host's role instead would act as someone else.
Result<void> RefuseIndirect(const std::map<std::string, std::string>* section,
                            const std::string& profile) {
  for (const char* key : {"role_arn", "credential_process", "sso_session", "sso_start_url",
                          "web_identity_token_file", "credential_source"}) {
    if (!Value(section, key).empty()) {
      return Fail("profile \"" + profile + "\" gets its credentials through \"" + key +
                  "\", which this client does not support");
    }
  }
  return {};
}

// A bundle of every public root is a few hundred KiB.
constexpr size_t kMaxCaBundle = size_t{16} << 20;

Result<std::string> ReadCaBundle(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  std::string pem;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) != 0) {
    // A read interrupted by a signal is repeated; nothing was consumed.
    if (n < 0 && errno == EINTR) continue;
    // The sign is tested first, because a negative count cast to size_t would become huge. The
    // limit is 16 MiB, and a file of exactly that size still passes.
    if (n < 0 || pem.size() + static_cast<size_t>(n) > kMaxCaBundle) {
      // Saved before close, which may overwrite errno.
      int err = errno;
      close(fd);
      if (n < 0) return Fail(PathError("read", path, err));
      return Fail(path + ": larger than " + std::to_string(kMaxCaBundle) + " bytes");
    }
    pem.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  if (pem.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    return Fail(path + ": no PEM certificate in it");
  }
  return pem;
}

// The region becomes part of the endpoint's host name, so dots, slashes and other separators are
// refused: "us-east-1" passes, "us.east" does not.
bool ValidRegion(const std::string& r) {
  if (r.empty()) return false;
  for (char c : r) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
  }
  return true;
}

class Discovery {
 public:
  explicit Discovery(const Environment& env) : env_(env), profiles_(env) {}

  Result<std::string> Region() {
    if (std::string r = env_.Get("AWS_REGION"); !r.empty()) return r;
    if (std::string r = env_.Get("AWS_DEFAULT_REGION"); !r.empty()) return r;
    auto config = profiles_.Config();
    if (!config) return Fail("no region: " + config.error().message());
    if (std::string r = Value(*config, "region"); !r.empty()) return r;
    auto imds = Metadata();
    if (imds) {
      auto r = (*imds)->Region();
      if (r) return r;
      // Failing to get the metadata client and failing to get its region end in the same variable,
      // so the message below can report either.
      imds = std::unexpected(r.error());
    }
    return Fail("no region: not in AWS_REGION, AWS_DEFAULT_REGION or profile \"" +
                profiles_.name() + "\" of " + profiles_.config_path() + "; " +
                imds.error().message());
  }

  Result<Settings> CredentialsInto(Settings s) {
    std::string id = env_.Get("AWS_ACCESS_KEY_ID");
    std::string secret = env_.Get("AWS_SECRET_ACCESS_KEY");
    // A lone id or secret is ignored, and the search moves on to the files.
    if (!id.empty() && !secret.empty()) {
      s.credentials = {id, secret, env_.Get("AWS_SESSION_TOKEN"), std::nullopt};
      return s;
    }
    auto from_credentials = profiles_.Credentials();
    if (!from_credentials) return Fail("no credentials: " + from_credentials.error().message());
    auto from_config = profiles_.Config();
    // The credentials file wins over the config file. Both are searched for keys before the
    // indirect settings are looked at, so a profile with a key pair works even if it also names a
    // role.
    for (auto section : {*from_credentials, *from_config}) {
      if (auto c = KeysIn(section)) {
        s.credentials = *c;
        return s;
      }
    }
    for (auto section : {*from_credentials, *from_config}) {
      if (auto r = RefuseIndirect(section, profiles_.name()); !r) {
        return Fail("no credentials: " + r.error().message());
      }
    }
    auto imds = Metadata();
    if (imds) {
      auto c = (*imds)->RoleCredentials();
      if (c) {
        s.credentials = *c;
        if (c->Expires) {
          // The function holds its own shared pointer to the metadata client, which therefore
          // outlives this Discovery. Without an expiry no refresh is set.
          s.refresh = [imds = *imds] { return imds->RoleCredentials(); };
        }
        return s;
      }
      imds = std::unexpected(c.error());
    }
    return Fail("no credentials: not in AWS_ACCESS_KEY_ID/AWS_SECRET_ACCESS_KEY or profile \"" +
                profiles_.name() + "\" of " + profiles_.credentials_path() + " or " +
                profiles_.config_path() + "; " + imds.error().message());
  }

 private:
  Result<std::shared_ptr<Imds>> Metadata() {
    // The outcome is kept even when it is a failure, so the credentials lookup does not repeat a
    // failed attempt of the region lookup.
    if (!imds_) imds_ = Imds::FromEnvironment(env_);
    return *imds_;
  }

  // Held by reference: the environment must outlive this object.
  const Environment& env_;
  Profiles profiles_;
  std::optional<Result<std::shared_ptr<Imds>>> imds_;
};

}  // namespace

Result<Settings> DiscoverSettings(const Environment& env) {
  Discovery d(env);
  Settings s;
  auto region = d.Region();
  if (!region) return std::unexpected(region.error());
  if (!ValidRegion(*region)) return Fail("invalid region \"" + *region + "\"");
  s.region = *region;

  // The service's own variable overrides the general one. Whichever endpoint results, the built
  // one included, must pass SplitUrl below; regions starting with "cn-", such as cn-north-1, get a
  // different domain ending.
  s.endpoint = env.Get("AWS_ENDPOINT_URL_SSM");
  if (s.endpoint.empty()) s.endpoint = env.Get("AWS_ENDPOINT_URL");
  if (s.endpoint.empty()) {
    s.endpoint = "https://ssm." + s.region +
                 (s.region.starts_with("cn-") ? ".amazonaws.com.cn/" : ".amazonaws.com/");
  }
  if (auto url = SplitUrl(s.endpoint); !url) {
    return Fail("parameter store endpoint: " + url.error().message());
  }
  if (std::string path = env.Get("AWS_CA_BUNDLE"); !path.empty()) {
    auto pem = ReadCaBundle(path);
    if (!pem) return Fail("AWS_CA_BUNDLE: " + pem.error().message());
    s.ca_pem = std::move(*pem);
  }
  // Captures a copy of the environment, so the settings can be used after the caller's object is
  // gone.
  s.getenv = [env](std::string_view name) { return env.Get(name); };
  // Credentials come last, so a bad region, endpoint or CA bundle is reported before any are
  // looked up.
  return d.CredentialsInto(std::move(s));
}

}  // namespace hx::aws
