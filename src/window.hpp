// The window: a view of WSIZE consecutive image bytes that starts at image
// position `offset` and moves forward one position at a time.
//
// Behind the view lies either the static block `buf`, refilled by block reads
// that carry the last WSIZE - 1 bytes over, or a stretch of a mapping of the
// image (see image.hpp). Either way window byte i is image byte offset + i
// and sits at view[woff + i]; every position of the image is visited once,
// in order.
#pragma once

#include <cstddef>
#include <cstdint>

struct image;

inline constexpr std::size_t WSIZE = 524;

// Bytes asked of each block read. 256 KiB sits in the flat middle of the
// 128 KiB - 1 MiB range where larger blocks stop paying for themselves.
inline constexpr std::size_t BLOCK = 256 * 1024;

// The block plus room for the window carried over from the previous block.
extern unsigned char buf[BLOCK + WSIZE];
extern const unsigned char* view;  // buf, or the current mapping
extern std::size_t vend;           // bytes valid in view
extern std::size_t woff;           // index in view of window byte 0
extern std::uint64_t offset;       // image position of window byte 0

// Fills the window with the image's first WSIZE bytes. False when the image
// is shorter than that; a read failure ends the process.
bool fill(image& img);

// Moves the window on by one position, reading more of the image when the
// bytes in view run out. False at the end of the image, with the window
// where it was; a read failure ends the process.
bool next(image& img);

[[noreturn]] void out_of_bounds();

// Window byte i, for i below WSIZE; any other index ends the process with
// status 2.
inline unsigned char getboff(std::uint64_t i) {
    if (i >= WSIZE) [[unlikely]]
        out_of_bounds();
    return view[woff + i];
}

// Positions after the current one whose whole window is already buffered:
// the window may skip that many without reading.
inline std::size_t ahead() { return vend - WSIZE - woff; }

inline void skip(std::size_t k) {
    woff += k;
    offset += k;
}

// Window byte 0 onwards: ahead() + WSIZE bytes are readable from here.
inline const unsigned char* wptr() { return view + woff; }
