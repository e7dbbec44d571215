#include "scan.hpp"

#include <algorithm>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "image.hpp"
#include "out.hpp"
#include "progress.hpp"
#include "pst.hpp"
#include "window.hpp"

namespace {

// Candidates asked of the prefilter at a time: 1 KiB on the stack; on
// headers back to back, one call per 256 hits.
constexpr std::size_t BATCH = 256;

// Every position before this one has been tested.
std::uint64_t tested_to = 0;

void test_here() {
    if (is_pst())
        out_hit(offset);
    tested_to = offset + 1;
}

// Moves the window to each candidate in turn, found[i] positions past
// `base`, and tests it; at is the window's position, counted the same way,
// and is returned moved on.
std::size_t test_candidates(const std::uint32_t* found, std::size_t k, std::size_t base, std::size_t at) {
    for (std::size_t i = 0; i < k; ++i) {
        skip(base + found[i] - at);
        at = base + found[i];
        test_here();
    }
    return at;
}

// Tests the positions that threads ahead of the window found worth it,
// leaving the window at the last position in view.
void scan_prefiltered(const std::uint32_t* found, std::size_t k) {
    const std::size_t n = ahead() + 1;
    skip(n - 1 - test_candidates(found, k, 0, 0));
}

// Tests the current position and the n - 1 after it, which must be in
// view, leaving the window at the last. The prefilter names the positions
// that could start a header, a batch at a time; is_pst decides at each.
void scan_positions(std::size_t n) {
    std::uint32_t found[BATCH];
    const unsigned char* const p = wptr();
    std::size_t at = 0;    // the window's position, from p
    std::size_t from = 0;  // the first position the prefilter has not examined
    for (;;) {
        const std::size_t k = find_candidates(p + from, n - from, found, BATCH);
        at = test_candidates(found, k, from, at);
        if (k < BATCH)
            break;
        from = at + 1;
    }
    skip(n - 1 - at);
}

// A page of the mapping could not be read, from image position bad on.
// The prefilter reads a batch of positions before it hands over their
// candidates, so some before bad may not have been tested yet: those whose
// windows lie wholly before bad are tested now, with reads that stop short
// of it. Then the scan fails at bad.
[[noreturn]] void fail_at_fault(const image& img, std::uint64_t bad) {
    const std::uint64_t first = std::max(tested_to, offset);
    if (bad >= WSIZE && first <= bad - WSIZE) {
        skip(static_cast<std::size_t>(first - offset));
        scan_positions(static_cast<std::size_t>(bad - WSIZE + 1 - first));
    }
    fail_read(img.path, bad);
}

}  // namespace

void scan(image& img) {
    sigjmp_buf back;
    if (sigsetjmp(back, 0) != 0)
        fail_at_fault(img, fault_position());
    guard_faults(&back);
    tested_to = offset;
    // Test first, advance second; the hits in view go out before more of
    // the image is read, so a reader of the output sees them promptly.
    do {
        const std::uint32_t* found;
        std::size_t k;
        if (prefiltered(img, found, k))
            scan_prefiltered(found, k);
        else
            scan_positions(ahead() + 1);
        check_image(img);
        if (!out_flush())
            std::exit(1);
        out_check_reader();
        checkpoint(offset);
    } while (next(img));
    guard_faults(nullptr);
}
