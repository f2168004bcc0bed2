// The aggregator path: encoding a full sample in each encoding, the physical
// floor of copying the same bytes, and a sender's whole CPU cost per sample
// over loopback UDP.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "aggregator/encode.h"
#include "aggregator/send_loop.h"
#include "alloc_counter.h"

namespace hx::aggregator {
namespace {

// 231 points named and valued like a node's statistics.
Sample NodeSample() {
  Sample s(1234567, Ts{1704209400});
  const char* sections[] = {"indices.docs", "jvm.mem", "os.cpu", "thread_pool.search",
                            "transport", "http", "fs.total", "breakers.request"};
  for (int i = 0; i < 231; ++i) {
    s.Add(std::string("es.status.node.") + sections[i % 8] + ".metric_" + std::to_string(i),
          i % 3 ? i * 12345.678 : i * 1000.0, i % 2 ? kTotal : kGauge);
  }
  return s;
}

void BM_EncodeText231(benchmark::State& state) {
  Sample s = NodeSample();
  std::vector<Observation> obs;
  std::string buf;
  buf.reserve(1016);
  size_t bytes = 0;
  auto one = [&] {
    s.GetObservations(obs);
    for (const Observation& o : obs) {
      encodeObservation(o, buf);
      if (buf.size() >= kMaxPacket) {
        bytes += buf.size();
        benchmark::DoNotOptimize(buf.data());
        buf.clear();
      } else {
        buf += '\n';
      }
    }
    bytes += buf.size();
    buf.clear();
  };
  one();  // warm
  const int64_t before = bench::Allocations();
  for (auto _ : state) one();
  bench::SetAllocationsPerIteration(state, "allocs_per_sample", before);
  state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_EncodeText231);

void BM_EncodeBinary231(benchmark::State& state) {
  Sample s = NodeSample();
  std::vector<Observation> obs;
  std::string packet;
  packet.reserve(kMaxPacket);
  size_t bytes = 0;
  auto one = [&] {
    s.GetObservations(obs);
    std::span<const Observation> rest(obs);
    while (!rest.empty()) {
      size_t n = encodeObservationsBinbuf(rest, packet);
      bytes += packet.size();
      benchmark::DoNotOptimize(packet.data());
      rest = rest.subspan(n);
    }
  };
  one();
  const int64_t before = bench::Allocations();
  for (auto _ : state) one();
  bench::SetAllocationsPerIteration(state, "allocs_per_sample", before);
  state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_EncodeBinary231);

// Copying as many bytes as one sample's text datagrams hold: the floor.
void BM_MemcpyTextSampleBytes(benchmark::State& state) {
  Sample s = NodeSample();
  std::string text;
  for (const Observation& o : s.GetObservations()) {
    encodeObservation(o, text);
    text += '\n';
  }
  std::string dst(text.size(), '\0');
  for (auto _ : state) {
    std::memcpy(dst.data(), text.data(), text.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations() * text.size()));
  state.counters["bytes"] = double(text.size());
}
BENCHMARK(BM_MemcpyTextSampleBytes);

// A UDP socket on loopback that nobody reads: datagrams beyond its buffer
// are dropped by the kernel, as when the aggregator is slow.
int Sink(int* port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

double ThreadCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// One sender run over `n` samples of an earlier second (sent at once by
// both senders) on a loop of its own on this thread; its CPU time, and the
// allocations and send system calls made meanwhile.
struct BatchRun {
  double cpu = 0;
  int64_t allocations = 0;
  uint64_t sends = 0;
};
BatchRun RunBatch(bool binary, int n, int port, const Sample& model) {
  BoundedQueue<Sample> q(n);
  for (int i = 0; i < n; ++i) (void)q.Put(model);
  q.Close();
  loop::Loop loop;
  LoopOptions o;
  o.samples = &q;
  o.address = "127.0.0.1:" + std::to_string(port);
  o.agent_name = "du-ze-reraror";
  o.loop = &loop;
  auto done = [&loop] { loop.Quit(); };
  const double start = ThreadCpuSeconds();
  const int64_t allocs_before = bench::Allocations();
  const uint64_t sends_before = SendSystemCalls();
  binary ? StartBinarySender(o, done) : StartTextSender(o, done);
  loop.Run();
  return {ThreadCpuSeconds() - start, bench::Allocations() - allocs_before,
          SendSystemCalls() - sends_before};
}

// The sender's own CPU time per sample over batches of samples: taking,
// counting, flattening, encoding, writing. Counted per sample: send system
// calls, and allocations once warm (the difference between a long and a
// short run, so that the sender's start and end are left out).
void SendLoopBatch(benchmark::State& state, bool binary) {
  constexpr int kBatch = 200;
  int port = 0;
  int sink = Sink(&port);
  const Sample model = NodeSample();
  uint64_t sends = 0;
  for (auto _ : state) {
    BatchRun run = RunBatch(binary, kBatch, port, model);
    state.SetIterationTime(run.cpu / kBatch);
    sends += run.sends;
  }
  state.counters["sends_per_sample"] = double(sends) / (double(state.iterations()) * kBatch);
  const BatchRun short_run = RunBatch(binary, 10, port, model);
  const BatchRun long_run = RunBatch(binary, 10 + kBatch, port, model);
  state.counters["allocs_per_warm_sample"] =
      double(long_run.allocations - short_run.allocations) / kBatch;
  close(sink);
}
void BM_SendLoopText231(benchmark::State& state) { SendLoopBatch(state, false); }
void BM_SendLoopBinary231(benchmark::State& state) { SendLoopBatch(state, true); }
BENCHMARK(BM_SendLoopText231)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SendLoopBinary231)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace hx::aggregator
