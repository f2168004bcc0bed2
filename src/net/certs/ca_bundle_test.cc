#include "net/certs/ca_bundle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace hx::net {
namespace {

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";

// The certificate blocks of a PEM file, line by line, each ending in "\n".
std::vector<std::string> CertificateBlocks(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> blocks;
  std::string line, block;
  bool inside = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == kBegin) {
      inside = true;
      block.clear();
    }
    if (inside) block += line + "\n";
    if (inside && line == kEnd) {
      inside = false;
      blocks.push_back(block);
    }
  }
  return blocks;
}

// Runs `fn` on 4 threads released together and gives what each returned.
std::vector<const std::string*> OnFourThreads(const std::function<const std::string&()>& fn) {
  std::vector<const std::string*> seen(4, nullptr);
  std::latch start(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      seen[i] = &fn();
    });
  }
  for (auto& t : threads) t.join();
  return seen;
}

TEST(BuiltinCaBundleTest, HoldsTheCertificateBlocksOfTheSystemBundle) {
  std::vector<std::string> blocks = CertificateBlocks(HX_CA_BUNDLE_SOURCE);
  std::string expected;
  for (const auto& b : blocks) expected += b;

  std::string_view pem = BuiltinCaBundlePem();
  EXPECT_EQ(pem, expected);
  EXPECT_GT(blocks.size(), 100u);
  EXPECT_TRUE(pem.starts_with(kBegin));
  EXPECT_TRUE(pem.ends_with(std::string(kEnd) + "\n"));
  EXPECT_EQ(CountCertificates(pem), static_cast<int>(blocks.size()));
  for (size_t i = 0; i < blocks.size(); ++i) {
    EXPECT_EQ(CountCertificates(blocks[i]), 1) << "block " << i << ":\n" << blocks[i];
  }
}

TEST(CountCertificatesTest, CountsReadableCertificatesOnly) {
  std::string first = CertificateBlocks(HX_CA_BUNDLE_SOURCE).at(0);
  std::string bad = std::string(kBegin) + "\nAAAA!!!!not base64\n" + std::string(kEnd) + "\n";
  std::string key = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  struct Case {
    std::string name, pem;
    Result<int> want;
  };
  const Case cases[] = {
      {"garbage", "not a certificate at all", Fail("invalid PEM")},
      {"empty", "", Fail("invalid PEM")},
      {"bad block only", bad, Fail("invalid PEM")},
      {"other kind of block", key, Fail("invalid PEM")},
      {"comments around", "# a comment\n" + first + "trailing text\n", 1},
      {"bad block between good ones", first + bad + key + first, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CountCertificates(c.pem), c.want) << c.name;
  }
}

TEST(CaRootCertsTest, ConcurrentFirstCallersLoadOnce) {
  std::string bundle = CertificateBlocks(HX_CA_BUNDLE_SOURCE).at(0);
  std::atomic<int> reads = 0;
  CaRootCerts roots([&]() -> std::string_view {
    ++reads;
    return bundle;
  });
  auto seen = OnFourThreads([&]() -> const std::string& { return roots.Load(); });
  EXPECT_EQ(reads, 1);
  for (const auto* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(*seen[0], bundle);
  EXPECT_EQ(&roots.Load(), seen[0]);
  EXPECT_EQ(reads, 1);
}

TEST(CaRootCertsTest, BundleWithoutCertificatePanicsOnEveryTry) {
  int reads = 0;
  CaRootCerts roots([&]() -> std::string_view {
    ++reads;
    return "# nothing here\n";
  });
  for (int i = 0; i < 2; ++i) {
    try {
      roots.Load();
      ADD_FAILURE() << "no panic";
    } catch (const Panic& p) {
      EXPECT_STREQ(p.what(), "invalid PEM");
    }
  }
  EXPECT_EQ(reads, 2);
}

TEST(LoadCaRootCertsTest, GivesTheBuiltinBundleToEveryCaller) {
  auto seen = OnFourThreads(LoadCaRootCerts);
  for (const auto* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(*seen[0], BuiltinCaBundlePem());
  EXPECT_EQ(&LoadCaRootCerts(), seen[0]);
}

}  // namespace
}  // namespace hx::net
