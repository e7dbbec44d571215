#include "stores/unlisted_runs.hpp"

#include <algorithm>
#include <cmath>

#include "stores/store.hpp"

namespace {

// Store offsets are tried one in each window of 2^25 bytes (see the
// header): bits 0-8 come from the phase, 9-15 and 16-24 from the
// signature, and 25 on from the window.
constexpr unsigned WINDOW_BITS = 25;
constexpr std::uint64_t SECTOR = 512;
// The chance of a false run that the evidence is set against.
constexpr double FALSE_RUN_BITS = 20;
constexpr double BITS_PER_BLOCK = 16;

}  // namespace

unsigned blocks_needed(double opportunities) noexcept {
    const double bits = std::log2(std::max(opportunities, 1.0)) + FALSE_RUN_BITS;
    return static_cast<unsigned>(std::ceil(bits / BITS_PER_BLOCK));
}

run_finder::run_finder(std::uint64_t pos, pst_format f, std::uint64_t size, std::vector<store_gap> gaps,
                       std::uint64_t seen, std::size_t most_runs, holds_fn could_hold, void* ctx, unsigned least)
    : pos_(pos), size_(size), f_(f), could_hold_(could_hold), ctx_(ctx), gaps_(std::move(gaps)), most_runs_(most_runs) {
    for (const store_gap& g : gaps_)
        for (std::uint64_t w = g.from >> WINDOW_BITS; w <= (g.to - 1) >> WINDOW_BITS; ++w)
            if (windows_.empty() || windows_.back() < w)
                windows_.push_back(w);
    need_new_ = 1 + blocks_needed(static_cast<double>(seen) * static_cast<double>(windows_.size()));
    need_joining_ = blocks_needed(2.0 * static_cast<double>(gaps_.size()));
    if (least != 0)
        need_new_ = need_joining_ = least;
}

std::size_t run_finder::gap_of(std::uint64_t ib, std::uint64_t len) const {
    auto it = std::upper_bound(gaps_.begin(), gaps_.end(), ib, [](std::uint64_t x, const store_gap& g) { return x < g.from; });
    if (it == gaps_.begin())
        return SIZE_MAX;
    --it;
    return ib + len <= it->to ? static_cast<std::size_t>(it - gaps_.begin()) : SIZE_MAX;
}

void run_finder::block(std::uint64_t end, std::uint32_t bid, std::uint16_t cb, std::uint16_t sig,
                       std::uint64_t& budget) {
    if (cut_)
        return;
    const std::uint64_t span = block_span(f_, cb);
    const std::uint64_t align = block_format_of(f_).align;
    const std::uint64_t start = end - span;
    // Its offset's low 9 bits: the image's phase against the header's.
    const std::uint64_t low = (start - pos_) % SECTOR;
    if (end < span || low % align != 0) {
        other(end < span ? 0 : start, end);
        return;
    }
    // The signature's word is the offset's low half XOR its high half XOR
    // the id's two halves: the low half follows from the high one, whose
    // low 9 bits then follow from the phase.
    const std::uint32_t ids = (bid & 0xFFFF) ^ (bid >> 16) ^ sig;
    const std::uint32_t high_low = (ids ^ static_cast<std::uint32_t>(low)) & (SECTOR - 1);
    fits_.clear();
    for (const std::uint64_t w : windows_) {
        if (budget == 0) {
            cut_ = true;
            barrier();
            return;
        }
        --budget;
        const std::uint32_t high = static_cast<std::uint32_t>((w & 127) << 9) | high_low;
        const std::uint32_t lo = (ids ^ high) & 0xFFFF;
        const std::uint64_t ib = (w >> 7) << 32 | std::uint64_t{high} << 16 | lo;
        const std::size_t g = gap_of(ib, span);
        if (g != SIZE_MAX)
            fits_.push_back({start - ib, ib, static_cast<std::uint32_t>(g)});
    }
    std::sort(fits_.begin(), fits_.end(), [](const hypothesis& a, const hypothesis& b) { return a.shift < b.shift; });
    // Each open run goes on with this block when it fits the same shift in
    // the same gap; those it does not go on are closed, this block being
    // the next one seen after them.
    next_.clear();
    const auto close_before = [&](const chain& c) { close(c, start >= gaps_[c.gap].to + c.shift); };
    std::size_t k = 0;
    for (const hypothesis& h : fits_) {
        for (; k < open_.size() && open_[k].shift < h.shift; ++k)
            close_before(open_[k]);
        if (k < open_.size() && open_[k].shift == h.shift) {
            if (open_[k].gap == h.gap) {
                chain c = open_[k++];
                ++c.blocks;
                c.end = h.ib + span;
                c.varying |= h.ib ^ c.first;
                next_.push_back(c);
                continue;
            }
            close_before(open_[k++]);
        }
        const store_gap& g = gaps_[h.gap];
        chain c;
        c.shift = h.shift;
        c.first = h.ib;
        c.end = h.ib + span;
        c.gap = h.gap;
        c.blocks = 1;
        // It goes on from the piece before its gap when that piece has its
        // shift and no block was seen between the piece's end and it.
        c.joins_before = g.has_before && g.before == h.shift && prev_end_ != UINT64_MAX && prev_end_ <= g.from + h.shift;
        next_.push_back(c);
    }
    for (; k < open_.size(); ++k)
        close_before(open_[k]);
    open_.swap(next_);
    prev_end_ = end;
}

void run_finder::other(std::uint64_t start, std::uint64_t end) {
    close_all(start, true);
    prev_end_ = end;
}

void run_finder::barrier() {
    close_all(0, false);
    prev_end_ = UINT64_MAX;
}

void run_finder::finish() {
    close_all(UINT64_MAX, true);
    std::sort(moved_at_.begin(), moved_at_.end());
    std::uint64_t reach = 0;
    for (const auto& [from, to] : moved_at_) {
        moved_ += moved_ == 0 || from >= reach;
        reach = std::max(reach, to);
    }
    std::vector<std::pair<std::uint64_t, std::uint64_t>>().swap(moved_at_);
}

void run_finder::close_all(std::uint64_t next_start, bool known) {
    for (const chain& c : open_)
        close(c, known && next_start >= gaps_[c.gap].to + c.shift);
    open_.clear();
}

// Whether the signature fits chain c as well moved somewhere in the store
// that could hold it: an offset XOR x has the signature of the offset for
// every id when x is (t << 25 | t << 9) with bits from 32 on, and the whole
// chain moves by one amount when x flips none of the bits its offsets
// differ in.
bool run_finder::fits_moved(const chain& c) const {
    const std::uint64_t len = c.end - c.first;
    for (std::uint64_t high = 0; high == 0 || (high << 32) < 2 * size_; ++high)
        for (std::uint64_t t = 0; t < 128; ++t) {
            const std::uint64_t x = high << 32 | t << WINDOW_BITS | t << 9;
            if (x == 0 || (x & c.varying) != 0)
                continue;
            const std::uint64_t from = c.first ^ x;
            if (from < size_ && len <= size_ - from && could_hold_(ctx_, from, from + len))
                return true;
        }
    return false;
}

void run_finder::close(const chain& c, bool next_after_gap) {
    const store_gap& g = gaps_[c.gap];
    // It goes on to the piece after its gap when that piece has its shift
    // and the next block seen lies past the gap's end.
    const bool joins_after = g.has_after && g.after == c.shift && next_after_gap;
    const bool joining = c.joins_before || joins_after;
    if (c.blocks < need_new_ && !(joining && c.blocks >= need_joining_))
        return;
    if (!joining && need_new_ > 1 && fits_moved(c)) {
        if (moved_at_.size() < most_runs_)
            moved_at_.push_back({c.first + c.shift, c.end + c.shift});
        else
            full_ = true;
        return;
    }
    if (runs_.size() == most_runs_) {
        full_ = true;
        return;
    }
    unlisted_run r;
    r.ib = c.joins_before ? g.from : c.first;
    r.end = joins_after ? g.to : c.end;
    r.shift = c.shift;
    r.blocks = c.blocks;
    r.joins_before = c.joins_before;
    r.joins_after = joins_after;
    runs_.push_back(r);
}
