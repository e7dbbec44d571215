// The runs of blocks a store's index does not list, found by their
// trailers' signatures alone (stores/unlisted_runs.hpp): at store offsets
// in every 32 MiB window and past 4 GiB, where the real stores the
// end-to-end tests scatter never reach, in each layout of trailer, at a
// header's phase off the sectors; the runs the signature would fit as
// well elsewhere in the store left out; and the evidence a run needs.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "stores/store.hpp"
#include "stores/unlisted_runs.hpp"

namespace {

struct block {
    std::uint64_t ib;
    std::uint64_t bid;
    std::uint16_t cb;
};

// Blocks one after another from store offset ib, with ids from bid.
std::vector<block> blocks_from(pst_format f, std::uint64_t ib, std::uint64_t bid, std::size_t n, std::mt19937_64& rng) {
    std::vector<block> out;
    for (std::size_t i = 0; i < n; ++i) {
        const auto cb = static_cast<std::uint16_t>(100 + rng() % 3000);
        out.push_back({ib, bid + 4 * i, cb});
        ib += block_span(f, cb);
    }
    return out;
}

// Feeds the blocks at shift d, each with its own signature, but the one
// numbered wrong, whose signature is another.
void feed(run_finder& f, pst_format fmt, const std::vector<block>& bs, std::uint64_t d, std::size_t wrong = SIZE_MAX) {
    std::uint64_t budget = UINT64_MAX;
    for (std::size_t i = 0; i < bs.size(); ++i) {
        const block& b = bs[i];
        const auto sig = static_cast<std::uint16_t>(page_signature(b.ib, b.bid) ^ (i == wrong ? 0x5A5A : 0));
        f.block(b.ib + block_span(fmt, b.cb) + d, static_cast<std::uint32_t>(b.bid), b.cb, sig, budget);
    }
}

// Any store offset could hold blocks the index does not list.
bool anywhere(void*, std::uint64_t, std::uint64_t) { return true; }

struct layout_case {
    pst_format f;
    std::uint64_t size, at, pos;  // store size, first block's offset, header's image position
    bool short_found;             // 8 blocks, within 64 KiB, are a run (no move the signature cannot tell lies in it)
    bool long_found;              // 200 blocks, over 64 KiB, are
    const char* name;
};

class UnlistedRuns : public ::testing::TestWithParam<layout_case> {};

TEST_P(UnlistedRuns, FoundWhereTheirSignaturesPutThem) {
    const layout_case c = GetParam();
    std::mt19937_64 rng(c.at ^ c.size);
    const std::uint64_t at = c.at / block_format_of(c.f).align * block_format_of(c.f).align;
    // The fragment lies at a shift of the header's phase modulo 512.
    const std::uint64_t d = c.pos + (std::uint64_t{1} << 33) + 512 * 777;
    const std::vector<store_gap> gaps{{4096, at - 8192, true, false, c.pos, 0}, {at - 4096, c.size, false, false, 0, 0}};
    const auto finder = [&] { return run_finder(c.pos, c.f, c.size, gaps, 3000, 100, anywhere, nullptr); };
    for (const std::size_t n : {std::size_t{2}, std::size_t{8}, std::size_t{200}}) {
        const std::vector<block> bs = blocks_from(c.f, at, 0x2000 + 4 * n, n, rng);
        run_finder f = finder();
        feed(f, c.f, bs, d);
        f.finish();
        if (n < f.needed_new() || !(n == 8 ? c.short_found : n == 200 ? c.long_found : true)) {
            EXPECT_TRUE(f.runs().empty()) << n << " blocks: no run";
            EXPECT_EQ(f.moved(), n < f.needed_new() ? 0u : 1u) << n << " blocks: one stretch of the image";
            continue;
        }
        ASSERT_EQ(f.runs().size(), 1u) << n << " blocks";
        const unlisted_run& r = f.runs()[0];
        EXPECT_EQ(r.shift, d);
        EXPECT_EQ(r.ib, at);
        EXPECT_EQ(r.end, bs.back().ib + block_span(c.f, bs.back().cb));
        EXPECT_EQ(r.blocks, n);
        EXPECT_FALSE(r.joins_before || r.joins_after);
    }
    if (!c.long_found)
        return;
    // A block whose signature is another's breaks the run in two, each
    // long enough on its own.
    const std::vector<block> bs = blocks_from(c.f, at, 0x4000, 400, rng);
    run_finder f = finder();
    feed(f, c.f, bs, d, 199);
    f.finish();
    ASSERT_EQ(f.runs().size(), 2u);
    EXPECT_EQ(f.runs()[0].blocks + f.runs()[1].blocks, 399u);
    EXPECT_EQ(f.runs()[1].ib, bs[200].ib);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, UnlistedRuns,
    ::testing::Values(layout_case{pst_format::unicode, 14 << 20, 5 << 20, 1 << 20, true, true, "UnicodeOneWindow"},
                      layout_case{pst_format::unicode, 3ULL << 30, (2ULL << 30) + 12345, 7 * 512 + 100, false, true, "UnicodePast2GiB"},
                      layout_case{pst_format::unicode, 6ULL << 30, (3ULL << 30) + 999, 4096, false, true, "UnicodePast3GiB"},
                      // Past 4 GiB every offset moves by 2^32 within the store.
                      layout_case{pst_format::unicode, 40ULL << 30, (37ULL << 30) + 999, 4096, false, false, "UnicodePast4GiB"},
                      layout_case{pst_format::ansi, 1ULL << 31, (1ULL << 31) - (3 << 20), 512, false, true, "Ansi"},
                      layout_case{pst_format::ost_4k, 6ULL << 30, (3ULL << 30) + 4096 * 3, 8192, false, true, "Offline4K"}),
    [](const ::testing::TestParamInfo<layout_case>& i) { return std::string(i.param.name); });

// A run that goes on from the piece before its gap, at that piece's shift,
// needs fewer blocks, and reaches the gap's start; one that does not start
// with the first block after the piece is new, and needs them all.
TEST(UnlistedRuns, GoingOnFromAPiece) {
    std::mt19937_64 rng(28);
    const pst_format f = pst_format::unicode;
    const std::uint64_t pos = 1 << 20, d = pos + (40 << 20), a = 5 << 20;
    const std::vector<store_gap> gaps{{a, 9 << 20, true, true, d, d + 4096}};
    const std::vector<block> bs = blocks_from(f, a + 1024, 0x1000, 2, rng);
    run_finder joining(pos, f, 14 << 20, gaps, 3000, 100, anywhere, nullptr);
    ASSERT_LT(joining.needed_joining(), joining.needed_new());
    joining.other(d + a - 512, d + a);  // the piece's last block
    feed(joining, f, bs, d);
    joining.finish();
    ASSERT_EQ(joining.runs().size(), 1u);
    EXPECT_TRUE(joining.runs()[0].joins_before);
    EXPECT_EQ(joining.runs()[0].ib, a);
    // Another block seen between the piece and the run: the run is new.
    run_finder after_other(pos, f, 14 << 20, gaps, 3000, 100, anywhere, nullptr);
    after_other.other(d + a + 256, d + a + 512);
    feed(after_other, f, bs, d);
    after_other.finish();
    EXPECT_TRUE(after_other.runs().empty());
}

TEST(UnlistedRuns, EvidenceGrowsWithWhatCouldBeMistaken) {
    // 2^12 chances of a false run: 2 more blocks (32 bits) for 2^-20.
    EXPECT_EQ(blocks_needed(4096), 2u);
    EXPECT_EQ(blocks_needed(4097), 3u);
    EXPECT_EQ(blocks_needed(0), 2u);
}

}  // namespace
