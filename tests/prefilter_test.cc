// Every prefilter path this processor runs, against the byte-by-byte
// reference, over spans of every length up to past four vectors of the
// widest path, with a header at every place, and asked for 1, 2 or many
// candidates at a time. Each span is allocated to exactly the bytes the
// prefilter may read, so the sanitizer build catches a read past them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "helpers.hpp"
#include "prefilter.hpp"

namespace {

bool is_header_at(const unsigned char* p) {
    const unsigned version = p[10] + 256u * p[11];
    return std::memcmp(p, "!BDN", 4) == 0 && p[8] == 'S' && p[9] == 'M' &&
           (version == 14 || version == 15 || version == 23);
}

hits headers_in(const bytes& span, std::size_t n) {
    hits found;
    for (std::size_t i = 0; i < n; ++i)
        if (is_header_at(&span[i]))
            found.push_back(i);
    return found;
}

// Every candidate of the first n positions of span, asking cap at a time and
// going on after the last one whenever a call comes back full, as the scan
// does. Fails the test when a call breaks its promise on count or order.
hits candidates(finder find, const bytes& span, std::size_t n, std::size_t cap) {
    hits all;
    std::vector<std::uint32_t> out(cap);
    for (std::size_t from = 0;;) {
        const std::size_t k = find(span.data() + from, n - from, out.data(), cap);
        EXPECT_LE(k, cap);
        for (std::size_t i = 0; i < k; ++i) {
            EXPECT_TRUE(i == 0 || out[i] > out[i - 1]) << "not ascending at " << from + out[i];
            EXPECT_LT(out[i], n - from);
            all.push_back(from + out[i]);
        }
        if (k < cap || ::testing::Test::HasFailure())
            return all;
        from += out[cap - 1] + std::size_t{1};
    }
}

// Every header is among the candidates. The filter tests all 12 bytes, so
// there is nothing else there either: a candidate that is not a header
// costs the scan a call of is_pst.
void expect_exact(finder find, const bytes& span, std::size_t n, std::size_t cap, const std::string& what) {
    ASSERT_EQ(candidates(find, span, n, cap), headers_in(span, n)) << what << ", n " << n << ", cap " << cap;
}

constexpr std::size_t CAPS[] = {1, 2, 4096};

std::vector<std::pair<const char*, bytes>> fillers() {
    const bytes miss = near_misses()[0];
    bytes pair = header(14);
    const bytes second = header(23);
    pair.insert(pair.end(), second.begin(), second.end());
    pair.push_back('!');  // 25 bytes: the headers' lanes shift from vector to vector
    return {{"zeros", bytes(12, 0)},
            {"bangs", bytes(12, '!')},
            {"magic", {'!', 'B', 'D', 'N'}},
            {"near miss", miss},
            {"headers back to back", header(15)},
            {"header pairs", pair}};
}

bytes filled(std::size_t size, const bytes& pattern) {
    bytes b(size);
    for (std::size_t i = 0; i < size; ++i)
        b[i] = pattern[i % pattern.size()];
    return b;
}

class PrefilterTest : public ::testing::TestWithParam<isa> {
protected:
    void SetUp() override {
        if (!isa_runs(GetParam()))
            GTEST_SKIP() << isa_name(GetParam()) << " does not run on this processor";
    }
    finder find() const { return isa_finder(GetParam()); }
};

// Lengths up to 300 cover the tail shorter than a vector, the single
// vectors after the rounds and the overlapping last one, and a whole round
// of four vectors, for every path up to AVX-512's 256 positions.
TEST_P(PrefilterTest, FindsAHeaderAtEveryPlaceOfEverySpan) {
    for (const auto& [name, pattern] : fillers()) {
        for (std::size_t n = 0; n <= 300; ++n) {
            const bytes plain = filled(n + 11, pattern);
            for (const std::size_t cap : CAPS)
                expect_exact(find(), plain, n, cap, name);
            for (std::size_t j = 0; j < n; ++j) {
                bytes span = plain;
                plant(span, j, header(j % 2 ? 14 : 23));
                // Caps taken in turn: 3 is prime to every vector width, so
                // each cap still resumes after a header at every lane.
                expect_exact(find(), span, n, CAPS[j % std::size(CAPS)], name + std::string(", header at ") + std::to_string(j));
                if (HasFatalFailure())
                    return;
            }
        }
    }
}

TEST_P(PrefilterTest, CollectsRandomDataLikeTheReference) {
    std::mt19937_64 rng(42);
    bytes data = random_bytes(rng, 1 << 20);
    const auto misses = near_misses();
    for (int k = 0; k < 3000; ++k) {
        const std::size_t at = rng() % (data.size() - 12);
        plant(data, at, k % 3 ? misses[rng() % misses.size()] : header(14 + (rng() % 2)));
    }
    // Runs of headers back to back, longer than a batch of candidates.
    for (std::size_t at = 5000; at < 5000 + 300 * 12; at += 12)
        plant(data, at, header());
    for (const std::size_t cap : {std::size_t{1}, std::size_t{7}, std::size_t{256}, data.size()})
        expect_exact(find(), data, data.size() - 11, cap, "random data");
}

INSTANTIATE_TEST_SUITE_P(Isa, PrefilterTest, ::testing::ValuesIn(ALL_ISAS), isa_test_name);

}  // namespace
