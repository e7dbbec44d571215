#include "window.hpp"

#include <cstring>

#include "image.hpp"
#include "out.hpp"

alignas(64) unsigned char buf[BLOCK + WSIZE];
const unsigned char* view = buf;
std::size_t vend = 0;
std::size_t woff = 0;
std::uint64_t offset = 0;

void out_of_bounds() { die(2, "Error: Out of bounds\n"); }

bool fill(image& img) {
    view = buf;
    woff = 0;
    offset = 0;
    vend = read_image(img, buf, sizeof buf, WSIZE);
    return vend >= WSIZE;
}

bool next(image& img) {
    if (woff + WSIZE < vend) {
        skip(1);
        return true;
    }
    // Carry the whole window to the front so that it is still intact if the
    // image has ended, then read the next block behind it.
    std::memmove(buf, view + woff, WSIZE);
    view = buf;
    woff = 0;
    vend = WSIZE;
    const std::size_t got = read_image(img, buf + WSIZE, BLOCK, 1);
    if (got == 0)
        return false;
    vend += got;
    skip(1);
    return true;
}
