#include "window.hpp"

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
    vend = woff = 0;
    offset = 0;
    return view_image(img, 0);
}

bool next(image& img) {
    if (woff + WSIZE < vend) {
        skip(1);
        return true;
    }
    return view_image(img, offset + 1);
}
