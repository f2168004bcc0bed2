// The sniffer link against the Go sniffer peer: records written live by Go's
// encoder reach the queue of query samples as they were sent, and every
// hostile stream ends its own connection only.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "api/records.h"
#include "log_capture.h"
#include "peer_process.h"
#include "query/sniffer.h"
#include "temp_dir.h"
#include "eventually.h"

namespace hx::query {
namespace {

using namespace std::chrono_literals;

using hx::testing::Eventually;

// Runs the peer to its end; its standard output.
std::string Sniffer(const std::vector<std::string>& args) {
  std::string cmd = HX_SNIFFER_BIN;
  for (const auto& a : args) cmd += " '" + a + "'";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  return out;
}

class SnifferPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cts_.Store(ConnectToSniffer({SnifferHandler(queue_, {}, table_)}, path_, nullptr, {.checkins = &table_}));
  }
  void TearDown() override { cts_.Close(); }

  size_t Errors() const {
    size_t n = 0;
    for (const auto& l : log_.Lines()) n += l.rfind("[WARN] error reading sample: ", 0) == 0;
    return n;
  }
  std::vector<std::unique_ptr<api::QuerySample>> Drain() {
    std::vector<std::unique_ptr<api::QuerySample>> out;
    while (auto s = queue_.TryTake()) out.push_back(std::move(*s));
    return out;
  }

  hx::testing::LogCapture log_{log::kInfo};
  hx::testing::TempDir dir_{"hx-sniffer-peer"};
  const std::string path_ = SnifferSocketPath(dir_ / "run", "du-ze-reraror", 123);
  checkin::Table table_;
  SampleQueue queue_{kSampleQueueCapacity};
  CtsCloser cts_;
};

TEST_F(SnifferPeerTest, RecordsWrittenLiveArriveAsSent) {
  // Every plan type after the first needs a definition in the middle of its
  // record; the last record is the first one again.
  const std::string records = dir_ / "records.jsonl";
  std::ofstream(records)
      << R"({"Query":18446744073709551615,"Database":"db","User":"u","Ts":4294967295,"Latency":0.25,"Text":"c2VsZWN0","Plan":{"type":"string","value":"{\"a\":1}"},"FailedRules":[{"Id":"r1","Message":""}],"ExplainError":{"Code":-3,"CodeStr":"E","Message":"m"},"Internal":{"k":"AAE="}})"
      << "\n"
      << R"({"Query":2,"Plan":{"type":"[]string","value":["x","y"]}})" << "\n"
      << R"({"Query":3,"Plan":{"type":"int","value":-5},"Truncated":true})" << "\n"
      << R"({"Query":4,"Plan":{"type":"float64","value":1.5},"SampleWarnings":7})" << "\n"
      << R"({"Query":5,"Plan":{"type":"[]uint8","value":"aGk="},"ExplainError":{"Code":0,"CodeStr":"","Message":""}})" << "\n"
      << R"({"Query":6,"Plan":{"type":"bool","value":true},"Internal":{}})" << "\n";
  ASSERT_EQ(Sniffer({"send", "-socket", path_, "-in", records, "-wait", "10s"}), "SENT 6\n");
  ASSERT_TRUE(Eventually([&] { return queue_.Size() == 6; }));
  auto got = Drain();
  EXPECT_EQ(got[0]->Query, 18446744073709551615u);
  EXPECT_EQ(got[0]->Database, "db");
  EXPECT_EQ(got[0]->Ts, 4294967295u);
  EXPECT_EQ(got[0]->Latency, 0.25);
  EXPECT_EQ(std::string(got[0]->Text.begin(), got[0]->Text.end()), "select");
  EXPECT_EQ(got[0]->Plan, R"("{\"a\":1}")");
  ASSERT_TRUE(got[0]->FailedRules.has_value());
  EXPECT_EQ((*got[0]->FailedRules)[0].Id, "r1");
  EXPECT_EQ(got[0]->ExplainError->Code, -3);
  EXPECT_EQ(got[0]->Internal.at("k"), (std::vector<uint8_t>{0, 1}));
  const char* plans[] = {nullptr, R"(["x","y"])", "-5", "1.5", R"("aGk=")", "true"};
  for (size_t i = 1; i < 6; ++i) {
    EXPECT_EQ(got[i]->Query, i + 1);
    EXPECT_EQ(got[i]->Plan, plans[i]) << i;
  }
  EXPECT_TRUE(got[2]->Truncated);
  EXPECT_EQ(got[3]->SampleWarnings, 7u);
  EXPECT_TRUE(got[4]->ExplainError.has_value()) << "an all-zero explanation stays present";
  EXPECT_FALSE(got[1]->ExplainError.has_value());
  ASSERT_TRUE(Eventually([&] { return Errors() == 1; }));
  EXPECT_EQ(log_.Lines().back(), "[WARN] error reading sample: EOF");
}

TEST_F(SnifferPeerTest, RecordsTooLongToKeepAreDroppedAndTheRestArrive) {
  // Records 2 (a 2 MiB text) and 4 (a 1.5 MiB plan) are over the reader's
  // limit; the stream is sent twice on one connection.
  const std::string records = dir_ / "records.jsonl";
  const std::string text = std::string((2 << 20) / 3 * 4, 'Q');  // base64 of 2 MiB
  const std::string plan(3 << 19, 'p');
  const std::string lines[] = {
      R"({"Query":1,"Text":"eA=="})",
      R"({"Query":2,"Text":")" + text + R"("})",
      R"({"Query":3,"Database":"db"})",
      R"({"Query":4,"Plan":{"type":"string","value":")" + plan + R"("}})",
      R"({"Query":5,"Plan":{"type":"string","value":"{}"}})",
  };
  {
    std::ofstream out(records);
    for (const auto& l : lines) out << l << '\n';
  }
  ASSERT_EQ(Sniffer({"send", "-socket", path_, "-in", records, "-repeat", "2", "-wait", "10s"}),
            "SENT 10\n");
  ASSERT_TRUE(Eventually([&] { return Errors() == 1; }));
  std::vector<uint64_t> queries;
  for (const auto& s : Drain()) queries.push_back(s->Query);
  EXPECT_EQ(queries, (std::vector<uint64_t>{1, 3, 5, 1, 3, 5}));
  std::vector<std::string> warnings;
  for (const auto& l : log_.Lines()) {
    if (l.rfind("[WARN] ", 0) == 0) warnings.push_back(l);
  }
  ASSERT_EQ(warnings.size(), 2u) << ::testing::PrintToString(warnings);
  EXPECT_TRUE(std::regex_match(
      warnings[0],
      std::regex(R"(\[WARN\] skipped a record of 20971\d\d bytes, over the limit of 1048576)")))
      << warnings[0];
  EXPECT_EQ(warnings[1], "[WARN] error reading sample: EOF");
}

TEST_F(SnifferPeerTest, HostileStreamsEndTheirConnectionAndTheNextOneWorks) {
  const std::string good = dir_ / "good.jsonl";
  std::ofstream(good) << R"({"Query":77,"Text":"eA=="})" << "\n";
  struct Case {
    const char* name;
    size_t records;  // queued before the stream fails
    bool legal;      // a shallow loop of list types: decoded, then a clean end
    const char* error = nullptr;  // the reading error, where it matters (a regular expression)
  } cases[] = {
      {"truncated", 2, false, "unexpected EOF"},
      {"oversized-length", 1, false, "unexpected EOF"},  // read past, and cut short
      {"oversized-definition", 1, false,
       R"(gob: type definition of \d+ bytes is over the limit of 1048576)"},
      {"huge-count", 1, false},
      {"wrong-type", 0, false},
      {"unknown-type-id", 1, false},
      {"bad-uint", 1, false},
      {"deep-nesting", 0, false},
      {"cyclic-type", 1, false},
      {"cyclic-type-loop", 1, true},
      {"garbage", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t errors = Errors();
    EXPECT_NE(Sniffer({"hostile", "-socket", path_, "-case", c.name, "-wait", "10s"}).find("HOSTILE"), std::string::npos);
    ASSERT_TRUE(Eventually([&] { return Errors() == errors + 1; }));
    EXPECT_EQ(log_.Lines().back() == "[WARN] error reading sample: EOF", c.legal) << log_.Lines().back();
    if (c.error) {
      EXPECT_TRUE(
          std::regex_match(log_.Lines().back(),
                           std::regex(std::string("\\[WARN\\] error reading sample: ") + c.error)))
          << log_.Lines().back();
    }
    EXPECT_EQ(Drain().size(), c.records);
    ASSERT_EQ(Sniffer({"send", "-socket", path_, "-in", good}), "SENT 1\n");
    ASSERT_TRUE(Eventually([&] { return queue_.Size() == 1; }));
    EXPECT_EQ(Drain()[0]->Query, 77u);
    // That connection's end is logged too before the next case counts lines.
    ASSERT_TRUE(Eventually([&] { return Errors() == errors + 2; }));
  }
  // A peer that connects and never sends is pre-empted by the next one.
  hx::testing::PeerProcess silent({HX_SNIFFER_BIN, "hostile", "-socket", path_, "-case", "silent"});
  EXPECT_EQ(silent.first_line(), "CONNECTED\n");
  ASSERT_EQ(Sniffer({"send", "-socket", path_, "-in", good}), "SENT 1\n");
  ASSERT_TRUE(Eventually([&] { return queue_.Size() == 1; }));
}

}  // namespace
}  // namespace hx::query
