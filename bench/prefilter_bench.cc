// The prefilter on its own, per instruction-set path: over a block that
// stays in cache (the filter's own cost) and over a span far larger than the
// caches (what memory lets through); random bytes, and back-to-back near
// misses that pass the first bytes' test and fail a later one.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "prefilter.hpp"

namespace {

const std::vector<unsigned char>& random_data() {
    static std::vector<unsigned char> d;
    if (d.empty()) {
        std::mt19937_64 rng(1);
        d.resize((std::size_t{1} << 30) + 64);
        for (auto& c : d)
            c = static_cast<unsigned char>(rng());
    }
    return d;
}

// 256 KiB of a unit repeated.
std::vector<unsigned char> repeated(const char* unit, std::size_t len) {
    std::vector<unsigned char> d((std::size_t{256} << 10) + 64);
    for (std::size_t i = 0; i < d.size(); ++i)
        d[i] = static_cast<unsigned char>(unit[i % len]);
    return d;
}

const std::vector<unsigned char>& near_miss_data() {
    static const char unit[] = "!BDN\0\0\0\0SM\026\0!BDN\0\0\0\0SO\027\0!BDN\0\0\0\0SM\027\001";
    static const auto d = repeated(unit, sizeof unit - 1);
    return d;
}

// A header every 300 bytes.
const std::vector<unsigned char>& header_data() {
    static char unit[300] = "!BDN\0\0\0\0SM\027";
    static const auto d = repeated(unit, sizeof unit);
    return d;
}

void run(benchmark::State& state, finder find, const std::vector<unsigned char>& d, std::size_t n) {
    // Steps over every candidate, as the scan does.
    for (auto _ : state)
        for (std::size_t at = 0; at < n; ++at)
            at += find(d.data() + at, n - at);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void register_all() {
    const std::size_t in_cache = std::size_t{256} << 10, memory = std::size_t{1} << 30;
    for (const isa which : ALL_ISAS) {
        if (!isa_runs(which))
            continue;
        const finder find = isa_finder(which);
        const std::string name = isa_name(which);
        benchmark::RegisterBenchmark((name + "/random/in-cache").c_str(),
                                     [=](benchmark::State& s) { run(s, find, random_data(), in_cache); });
        benchmark::RegisterBenchmark((name + "/random/memory").c_str(),
                                     [=](benchmark::State& s) { run(s, find, random_data(), memory); });
        benchmark::RegisterBenchmark((name + "/near-miss/in-cache").c_str(),
                                     [=](benchmark::State& s) { run(s, find, near_miss_data(), in_cache); });
        benchmark::RegisterBenchmark((name + "/headers/in-cache").c_str(),
                                     [=](benchmark::State& s) { run(s, find, header_data(), in_cache); });
    }
}

}  // namespace

int main(int argc, char** argv) {
    register_all();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
}
