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

namespace {

// The window's bytes are those of the stretch mapped at img.map.
void view_stretch(const image& img, std::uint64_t pos) {
    view = img.map;
    vend = img.map_len;
    woff = static_cast<std::size_t>(pos - img.map_at);
    offset = pos;
}

// Stretches overlap by at least a window: each starts on the page that
// holds the position after the last whole window of the one before.
bool next_stretch(image& img) {
    const std::uint64_t pos = offset + 1;
    if (img.size - pos < WSIZE)
        return false;
    map_image(img, pos);
    view_stretch(img, pos);
    return true;
}

}  // namespace

bool fill(image& img) {
    if (img.mapped) {
        view_stretch(img, 0);
        return true;
    }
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
    if (img.mapped)
        return next_stretch(img);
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
