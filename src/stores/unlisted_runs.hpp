// Runs of blocks that a rebuilt store's index does not list (mail deleted
// in it, earlier versions of what it lists), found on the image and placed
// in the store's gaps, the store offsets that nothing it lists covers.
//
// The block B-tree says where every block it lists lies in the store, so
// the rebuild knows where those go; a block it does not list says so only
// through its trailer: its id, its size, a 16-bit signature of its offset
// in the store, (x >> 16 ^ x) & 0xFFFF with x the offset XOR the id, and a
// checksum of its bytes. Given the id and the signature, the offset's low
// 16 bits follow from its bits 16-31; the fragment's place on the image
// fixes the offset's low 9 bits (a file system's clusters are whole
// sectors, so every fragment of a store lies at the shift of its header
// modulo 512), which leaves one offset in each 32 MiB window of store
// offsets. A single block is then placed nowhere: a block of another
// store, or a forged one, fits some offset by chance. Several blocks that
// lie one after another on the image and all fit one shift into one gap
// are evidence that grows 16 bits with each block:
//
//   - a run whose shift is new needs 1 + ceil((log2(N * W) + 20) / 16)
//     blocks, N the blocks seen that could be the store's, W the 32 MiB
//     windows its gaps touch: the chance that blocks not its own make such
//     a run anywhere is then under 2^-20 (3 blocks for a store of 14 MB
//     with 3,000 blocks seen; 4 for one of 300 MB with 100,000);
//   - a run that goes on from a placed piece of the store at that piece's
//     shift, with no other block seen between (the fragment that holds the
//     piece holds it too), needs ceil((log2(2 * gaps) + 20) / 16): the
//     shift is the piece's, not chosen among many (2 blocks up to 2,048
//     gaps).
//
// The signature is blind to some moves, whatever the blocks: an offset
// XOR (t << 25 | t << 9), for any t below 128, or XOR any multiple of
// 2^32, has the same signature for every id. A run whose blocks all keep
// the bits such a move flips (one shorter than 64 KiB, or any run in a
// store over 4 GiB) fits as well moved, so a new run is taken only where
// no such move puts it anywhere in the store that could hold blocks the
// index does not list (nothing it lists there); otherwise it is counted
// as fitting twice. A store under 32 MiB has no such moves but by 2^32.
//
// run_finder finds the runs of one store: it is fed, in image order, every
// block the extra pass saw whose checksum matches, and keeps the runs that
// carry enough evidence. Whether another store holds those bytes, or a
// second run fits the same gap, the rebuild decides (rebuild.cc), since it
// knows every store of the pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "stores/pst_format.hpp"

// A stretch of store offsets [from, to) that nothing the store lists
// covers, and the shifts (image offset minus store offset) of the placed
// pieces right before and after it, where there are such pieces.
struct store_gap {
    std::uint64_t from = 0, to = 0;
    bool has_before = false, has_after = false;
    std::uint64_t before = 0, after = 0;
};

// A run found: store offsets [ib, end) at shift `shift` (the image holds
// store offset x at x + shift), the blocks that fit it, and whether it
// goes on from the placed piece before or after its gap (its bounds then
// reach that gap's bounds).
struct unlisted_run {
    std::uint64_t ib = 0, end = 0, shift = 0;
    std::uint32_t blocks = 0;
    bool joins_before = false, joins_after = false;
};

// The blocks a run needs, for `opportunities` chances of a false one (see
// above): the smallest k with 16 * k >= log2(opportunities) + 20.
unsigned blocks_needed(double opportunities) noexcept;

class run_finder {
public:
    // A store of format f whose header lies at image position pos, with
    // its gaps (sorted, none overlapping), and the number of blocks seen
    // that will be fed as its own (for the evidence a run needs; least,
    // when not 0, the blocks a run needs instead, for one whose evidence is
    // looked for elsewhere). At most most_runs runs are kept (full() then
    // says so).
    // A new run moved as the signature cannot tell is tested with
    // could_hold(ctx, from, to): whether store offsets [from, to) could
    // hold blocks the index does not list (size is the store's).
    using holds_fn = bool (*)(void* ctx, std::uint64_t from, std::uint64_t to);
    run_finder(std::uint64_t pos, pst_format f, std::uint64_t size, std::vector<store_gap> gaps, std::uint64_t seen,
               std::size_t most_runs, holds_fn could_hold, void* ctx, unsigned least = 0);

    // The blocks seen, in the order of their ends on the image. A block of
    // the store's kind whose trailer ends at image position end: bid its
    // id's low 32 bits (all the signature depends on), cb and sig from its
    // trailer. Each offset tried for it costs one of budget; at 0 nothing
    // more is looked at (cut() says so).
    void block(std::uint64_t end, std::uint32_t bid, std::uint16_t cb, std::uint16_t sig, std::uint64_t& budget);
    // A block that is not the store's (another kind of store, another
    // phase, an id it cannot have): ends every run it lies after.
    void other(std::uint64_t start, std::uint64_t end);
    // Bytes that were not looked at: no run goes across them.
    void barrier();
    // After the last block: closes the runs still open.
    void finish();

    const std::vector<unlisted_run>& runs() const noexcept { return runs_; }
    bool full() const noexcept { return full_; }
    bool cut() const noexcept { return cut_; }
    // New runs left out because the signature fits them elsewhere too: the
    // stretches of the image they lie in (a run and the parts of it that
    // also fit moved are one), once finished.
    std::uint64_t moved() const noexcept { return moved_; }
    unsigned needed_new() const noexcept { return need_new_; }
    unsigned needed_joining() const noexcept { return need_joining_; }

private:
    struct chain {
        std::uint64_t shift = 0, first = 0, end = 0;
        std::uint64_t varying = 0;  // the bits of its blocks' offsets that differ from the first's
        std::uint32_t gap = 0, blocks = 0;
        bool joins_before = false;
    };
    struct hypothesis {
        std::uint64_t shift = 0, ib = 0;
        std::uint32_t gap = 0;
    };
    void close(const chain& c, bool next_after_gap);
    bool fits_moved(const chain& c) const;
    void close_all(std::uint64_t next_start, bool known);
    std::size_t gap_of(std::uint64_t ib, std::uint64_t len) const;

    std::uint64_t pos_, size_;
    pst_format f_;
    holds_fn could_hold_;
    void* ctx_;
    std::uint64_t moved_ = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> moved_at_;  // image stretches of those runs, most_runs at most
    std::vector<store_gap> gaps_;
    std::vector<std::uint64_t> windows_;  // the 32 MiB windows of store offsets the gaps touch
    std::vector<chain> open_, next_;
    std::vector<hypothesis> fits_;
    std::vector<unlisted_run> runs_;
    std::size_t most_runs_;
    std::uint64_t prev_end_ = 0;  // the last block seen ends here; UINT64_MAX after a barrier
    unsigned need_new_ = 0, need_joining_ = 0;
    bool full_ = false, cut_ = false;
};
