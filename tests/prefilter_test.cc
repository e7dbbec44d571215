// Every prefilter path this processor runs, against the byte-by-byte
// reference, over spans that start and end at every offset of a vector.
// Each span is allocated to exactly the bytes the prefilter may read, so
// the sanitizer build catches a read past them.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "helpers.hpp"
#include "prefilter.hpp"

namespace {

bool is_header_at(const unsigned char* p) {
    const unsigned version = p[10] + 256u * p[11];
    return std::memcmp(p, "!BDN", 4) == 0 && p[8] == 'S' && p[9] == 'M' &&
           (version == 14 || version == 15 || version == 23);
}

// The prefilter's promise for one call: it stopped at or before the first
// header and passed over none.
void expect_sound(finder find, const bytes& span, std::size_t n, const char* what) {
    const std::size_t got = find(span.data(), n);
    ASSERT_LE(got, n) << what;
    for (std::size_t i = 0; i < got; ++i)
        ASSERT_FALSE(is_header_at(&span[i])) << what << ": passed over the header at " << i << " of " << n;
    if (got < n)
        return;
    for (std::size_t i = 0; i < n; ++i)
        ASSERT_FALSE(is_header_at(&span[i])) << what << ": missed the header at " << i << " of " << n;
}

std::vector<std::pair<const char*, bytes>> fillers() {
    bytes miss = near_misses()[0];
    return {{"zeros", bytes(12, 0)}, {"bangs", bytes(12, '!')}, {"magic", {'!', 'B', 'D', 'N'}}, {"near miss", miss}};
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

TEST_P(PrefilterTest, FindsAHeaderAtEveryPlaceOfEverySpan) {
    for (const auto& [name, pattern] : fillers()) {
        for (std::size_t n = 0; n <= 200; ++n) {
            expect_sound(find(), filled(n + 11, pattern), n, name);
            for (std::size_t j = 0; j < n; ++j) {
                bytes span = filled(n + 11, pattern);
                plant(span, j, header(j % 2 ? 14 : 23));
                expect_sound(find(), span, n, name);
                if (HasFatalFailure())
                    return;
            }
        }
    }
}

TEST_P(PrefilterTest, StepsThroughRandomDataLikeTheReference) {
    std::mt19937_64 rng(42);
    bytes data = random_bytes(rng, 1 << 20);
    const auto misses = near_misses();
    for (int k = 0; k < 3000; ++k) {
        const std::size_t at = rng() % (data.size() - 12);
        plant(data, at, k % 3 ? misses[rng() % misses.size()] : header(14 + (rng() % 2)));
    }
    const std::size_t n = data.size() - 11;
    hits expected, got;
    for (std::size_t i = 0; i < n; ++i)
        if (is_header_at(&data[i]))
            expected.push_back(i);
    for (std::size_t at = 0; at < n;) {
        at += find()(data.data() + at, n - at);
        if (at < n && is_header_at(&data[at]))
            got.push_back(at);
        ++at;
    }
    EXPECT_EQ(got, expected);
}

INSTANTIATE_TEST_SUITE_P(Isa, PrefilterTest, ::testing::ValuesIn(ALL_ISAS), isa_test_name);

}  // namespace
