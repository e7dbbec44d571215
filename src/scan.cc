#include "scan.hpp"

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

// Tests the positions that threads ahead of the window found worth it,
// leaving the window at the last position in view.
void scan_prefiltered(const std::uint32_t* found, std::size_t k) {
    const std::size_t n = ahead() + 1;
    std::size_t at = 0;
    for (std::size_t i = 0; i < k; ++i) {
        skip(found[i] - at);
        at = found[i];
        if (is_pst())
            out_hit(offset);
    }
    skip(n - 1 - at);
}

// Tests the current position and every buffered one after it, leaving the
// window at the last buffered position. The prefilter names the positions
// that could start a header, a batch at a time; is_pst decides at each.
void scan_buffered() {
    std::uint32_t found[BATCH];
    const unsigned char* const p = wptr();
    const std::size_t n = ahead() + 1;
    std::size_t at = 0;    // the window's position, from p
    std::size_t from = 0;  // the first position the prefilter has not examined
    for (;;) {
        const std::size_t k = find_candidates(p + from, n - from, found, BATCH);
        for (std::size_t i = 0; i < k; ++i) {
            skip(from + found[i] - at);
            at = from + found[i];
            if (is_pst())
                out_hit(offset);
        }
        if (k < BATCH)
            break;
        from = at + 1;
    }
    skip(n - 1 - at);
}

}  // namespace

void scan(image& img) {
    // Test first, advance second; the hits in view go out before more of
    // the image is read, so a reader of the output sees them promptly.
    do {
        const std::uint32_t* found;
        std::size_t k;
        if (prefiltered(img, found, k))
            scan_prefiltered(found, k);
        else
            scan_buffered();
        check_image(img);
        if (!out_flush())
            std::exit(1);
        out_check_reader();
        checkpoint(offset);
    } while (next(img));
}
