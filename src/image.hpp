// The image: what the scan slides over, read once from its first byte to
// its last. Every kind of source is opened here, and every position the
// scan reports is a position in the image it presents:
//
// - a regular file or block device: mapped into memory, so that the scan
//   tests the page cache's own pages and copies nothing. The scan views the
//   mapping a stretch at a time and releases each stretch behind it;
// - a split raw set (disk.001, disk.002, ...): its pieces one after the
//   other, each mapped like a file; the few windows that straddle two pieces
//   are copied into the window's block;
// - an EWF evidence set (disk.E01, disk.E02, ...): the media it holds,
//   decompressed into the window's block;
// - anything else (a pipe, a FIFO, a socket, standard input as it stands):
//   block reads, each taking what has arrived.
#pragma once

#include <sys/types.h>

#include <csetjmp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Bytes of the mapping in view at a time. Each is released when the scan
// leaves it, so with the pages that the kernel maps ahead it bounds what
// the mapping holds resident: the whole process peaks under 7 MiB. It is
// the size of the kernel's large mappings of page-cache folios, which a
// release must not cut; 4 MiB was no faster and peaked at 11 MiB.
inline constexpr std::size_t STRETCH = 2 * 1024 * 1024;

struct prefilter_ahead;
struct ewf_media;

// Reads up to n bytes into dst, taking what is there: the count, 0 at the
// end, -1 with errno on failure. Block reads of streams go through this.
using read_fn = ssize_t (*)(void* ctx, unsigned char* dst, std::size_t n);

// One mapped piece of the image: a whole file or device, or one file of a
// split set.
struct piece {
    std::uint64_t at = 0;    // image position of its first byte
    std::uint64_t size = 0;  // its length when the image was opened
};

struct image {
    const char* path = "";
    enum class kind { stream, mapped, ewf } how = kind::stream;
    std::uint64_t size = 0;  // the image's length, when known (0: a stream)

    // Streams and EWF media: the next read starts at image position `got`.
    int fd = -1;
    read_fn rd = nullptr;
    void* ctx = nullptr;
    std::uint64_t got = 0;
    int err = 0;  // a read failed at `got`: reported once the bytes before it are scanned
    ewf_media* media = nullptr;

    // Mapped images: the pieces, and the one now mapped.
    std::vector<piece> pieces;
    std::string stem;  // split sets: piece k is stem + the number first + k, `width` digits at least
    unsigned long first = 0;
    int width = 0;
    std::size_t cur = 0;                  // the piece open at fd and mapped at base
    const unsigned char* base = nullptr;  // its byte 0
    std::uint64_t released = 0;           // its mapping before this is gone
    prefilter_ahead* ahead = nullptr;     // threads that prefilter its stretches
};

// Opens the image named by path: "-" is the standard input as it stands.
// False when it cannot be opened; why is then empty or says what is wrong
// (a piece of a set that is missing, an EWF set that cannot be read).
bool open_image(image& img, const char* path, std::string& why);

// Reads an open descriptor as a stream (the image owns it from now on), or
// a source of bytes given by a read function (tests); path names it in
// messages.
void attach_image(image& img, int fd, const char* path);
void attach_reader(image& img, read_fn rd, void* ctx, const char* path);

// While the window scans a view of a mapping, a page that cannot be read
// (a file cut short, a failing device) jumps back to `back`, and
// fault_position then gives the image position of the first byte that
// could not be read. nullptr: such a fault ends the process as a read
// failure at once.
void guard_faults(sigjmp_buf* back);
std::uint64_t fault_position();

// When threads have run the prefilter over the positions in view ahead of
// the window: true, with found[0 .. n) the positions, counted from the
// window's, at which a header could start (every header, maybe a few more).
bool prefiltered(const image& img, const std::uint32_t*& found, std::size_t& n);

// After the positions in view have been scanned, before their hits are
// written: a mapped image cut short since it was opened, so that a window
// in view ran past its present end, was not read whole and fails as a read
// does, without the hits whose windows ran past the cut. A file cut inside
// a page reads as zeros to the page's end, so only its length tells.
void check_image(const image& img);
void close_image(image& img);

// Brings the window at image position pos into view (see window.hpp),
// reading or mapping as the image needs: false when fewer than WSIZE bytes
// of the image remain from pos. A stream is read only when the bytes in view
// hold no whole window at pos, and then takes what one read returns. A read
// that fails ends the process with "Failed to read file PATH at byte N" once
// the bytes before N have been scanned.
bool view_image(image& img, std::uint64_t pos);
