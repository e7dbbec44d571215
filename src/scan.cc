#include "scan.hpp"

#include <cstdlib>

#include "image.hpp"
#include "out.hpp"
#include "progress.hpp"
#include "pst.hpp"
#include "window.hpp"

namespace {

// Tests the current position and every buffered one after it, leaving the
// window at the last buffered position. The prefilter carries the window
// over positions that cannot start a header; is_pst decides where it stops.
void scan_buffered() {
    for (;;) {
        const std::size_t n = ahead();
        const std::size_t k = find_candidate(wptr(), n + 1);
        if (k > n) {
            skip(n);
            return;
        }
        skip(k);
        if (is_pst())
            out_hit(offset);
        if (k == n)
            return;
        skip(1);
    }
}

}  // namespace

void scan(image& img) {
    // Test first, advance second; the hits in view go out before more of
    // the image is read, so a reader of the output sees them promptly.
    do {
        scan_buffered();
        check_image(img);
        if (!out_flush())
            std::exit(1);
        out_check_reader();
        checkpoint(offset);
    } while (next(img));
}
