// Counts every allocation of the process by replacing the global operator new,
// so a benchmark can report allocations per iteration. Include it in exactly one
// source file of a benchmark binary: the replacement is defined here.
#pragma once

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace hx::bench {
inline std::atomic<int64_t> g_allocations{0};

inline int64_t Allocations() { return g_allocations.load(std::memory_order_relaxed); }

// Sets counter `name` to the allocations made since `before` (a value of
// Allocations()) per iteration of `state`.
inline void SetAllocationsPerIteration(benchmark::State& state, const char* name, int64_t before) {
  state.counters[name] = double(Allocations() - before) / double(state.iterations());
}
}  // namespace hx::bench

void* operator new(size_t n) {
  hx::bench::g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
