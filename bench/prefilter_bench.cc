// The prefilter on its own, per instruction-set path: over a block that
// stays in cache (the filter's own cost) and over a span far larger than the
// caches (what memory lets through). Random bytes, no header.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "prefilter.hpp"

namespace {

const std::vector<unsigned char>& data(std::size_t n) {
    static std::vector<unsigned char> d;
    if (d.size() < n + 64) {
        std::mt19937_64 rng(1);
        d.resize(n + 64);
        for (auto& c : d)
            c = static_cast<unsigned char>(rng());
    }
    return d;
}

void run(benchmark::State& state, isa which, std::size_t n) {
    if (!isa_runs(which)) {
        state.SkipWithError("does not run here");
        return;
    }
    const finder find = isa_finder(which);
    const auto& d = data(n);
    for (auto _ : state)
        benchmark::DoNotOptimize(find(d.data(), n));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void register_all() {
    for (const isa which : ALL_ISAS)
        for (const std::size_t n : {std::size_t{256} << 10, std::size_t{1} << 30})
            benchmark::RegisterBenchmark((std::string(isa_name(which)) + (n < (1u << 20) ? "/in-cache" : "/memory")).c_str(),
                                         [which, n](benchmark::State& s) { run(s, which, n); })
                ->Unit(benchmark::kMicrosecond);
}

}  // namespace

int main(int argc, char** argv) {
    register_all();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
}
