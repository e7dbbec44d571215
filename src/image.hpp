// The image stream: the one file the scan reads, opened by path, read once
// from the first byte to the last.
//
// A regular file or block device is mapped into memory instead of read:
// the scan then tests the page cache's own pages and copies nothing. The
// scan moves through the mapping a stretch at a time and releases each
// stretch behind it, so that resident memory stays bounded however large
// the image. Anything else (a pipe, a FIFO, a file that refuses to be
// mapped) is read with block reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Bytes of the mapping in view at a time. Each is released when the scan
// leaves it, so with the pages that the kernel maps ahead it bounds what
// the mapping holds resident: the whole process peaks under 7 MiB. It is
// the size of the kernel's large mappings of page-cache folios, which a
// release must not cut; 4 MiB was no faster and peaked at 11 MiB.
inline constexpr std::size_t STRETCH = 2 * 1024 * 1024;

struct image {
    std::FILE* f = nullptr;
    const char* path = "";
    bool failed = false;  // a read has failed; the next one reports it

    bool mapped = false;     // read through a mapping, not block reads
    std::uint64_t size = 0;  // when mapped: the image's length when opened
    const unsigned char* base = nullptr;  // when mapped: image position 0
    std::uint64_t released = 0;           // the mapping before this is gone
    const unsigned char* map = nullptr;   // the stretch in view
    std::size_t map_len = 0;
    std::uint64_t map_at = 0;  // image position of map[0]
};

// Opens path for binary reading. False when it cannot be opened.
bool open_image(image& img, const char* path);

// Scans an already open stream; path names it in messages.
void attach_image(image& img, std::FILE* f, const char* path);

void close_image(image& img);

// Reads up to n bytes into dst and returns how many arrived, fewer than n
// only at the end of the image. A read error ends the process with "Failed
// to read file PATH", status 1; but when at least `need` bytes arrived
// before it, they are returned first so that the scan tests them, and the
// next call reports the error.
std::size_t read_image(image& img, unsigned char* dst, std::size_t n, std::size_t need);

// When mapped: makes the stretch that starts on the page holding image
// position pos, and runs for STRETCH bytes or to the end of the image, the
// one in view, and releases the whole stretches behind it. Touching a page
// of the mapping that the file no longer has, should it shrink under the
// scan, or that the device cannot read, ends the process as a read error
// does.
void map_image(image& img, std::uint64_t pos);
