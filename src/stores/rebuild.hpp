// The rebuild: a store whose blocks do not verify where its header lies
// (a deleted file in many fragments, a root page beyond the first extent)
// is put back together from its pages and blocks wherever they lie on the
// image. Every format is rebuilt by the same code, the layout of its
// trailers a parameter (store.hpp): ANSI (14, 15), Unicode (23), offline
// stores of 512-byte pages (23) and of 4 KiB pages with compressed blocks
// (36), whose blocks are checked as stored.
//
// Every B-tree page and data block ends in a trailer with its id, a
// signature of its offset in the store and a checksum, so a block found
// anywhere on the disk says where in its store it belongs. The carve pass
// indexes every B-tree page that starts on a sector boundary (page_index).
// After it, the stores are rebuilt in passes: each pass takes the stores
// waiting, in order, as far as its bounds reach; walks each one's trees
// from the roots its header names, finding each page by id; and reads the
// image once more to find each block its block B-tree lists by its
// trailer (id, size and the signature for the offset sought; the checksum
// decides). Blocks sought by several stores at the same offset with the
// same size are sought once, and copies with the same bytes (a keyed hash,
// keyed_hash.hpp) are held once.
//
// A page or block is taken from a place only when the store's own
// evidence decides it: the place its neighbours in the store lie at (the
// same shift between store and image offsets) agrees, or it is the one
// candidate there is. A block whose trailer lies where its first bytes do
// not (it straddles two fragments) is put together from the fragment that
// holds the store's bytes before it (a placed neighbour's, or where the
// trailers of the blocks just before it were found) and the one that holds
// its trailer, each 512-byte boundary tried as the seam; it competes with
// the whole copies found elsewhere as any candidate does. What the
// neighbours do not decide: copies of the same bytes that another store
// found on the image holds at the same offset are that store's; the same
// bytes in several places otherwise are taken from the first (and the
// runs said to be uncertain); different bytes are left out and counted
// as ambiguous. A page or block taken from where another store holds it
// is counted apart (borrowed), and a store most of whose blocks are
// another's is a leftover of it: its copy holds its own bytes only.
//
// The rebuilt file holds the header, every page and block placed, and the
// bytes between two in the same fragment (the same shift, with no block
// sought and not found between them); everything else is zeros. Its
// fragments are given as byte runs. Only images read by position are
// rebuilt: a stream cannot be read twice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "evidence/image.hpp"
#include "scan/pst.hpp"
#include "stores/pst_format.hpp"
#include "stores/store.hpp"

// Pages indexed in one run (24 bytes each as the carve pass goes, 32 once
// prepared: 16 MiB at most); for one pass,
// the pages and blocks of the stores it rebuilds (48 bytes each, and 32
// for each block sought: 40 MiB at most) and the places found for their
// blocks (24 bytes each, 12 MiB), at most MOST_COPIES places kept for
// one block. When a pass is full, the stores that did not fit wait for
// the next; at most MOST_PASSES passes are made. A store with more pages
// and blocks than one pass holds is rebuilt from the first of them in
// store order, and its note says so.
inline constexpr std::size_t MOST_INDEXED_PAGES = std::size_t{1} << 19;
inline constexpr std::size_t MOST_SOUGHT = std::size_t{1} << 19;
inline constexpr std::size_t MOST_PLACES = std::size_t{1} << 19;
inline constexpr std::size_t MOST_COPIES = 16;
inline constexpr unsigned MOST_PASSES = 8;

// The bounds of one rebuilder: the constants above, smaller in tests.
struct rebuild_bounds {
    std::size_t sought = MOST_SOUGHT;
    std::size_t places = MOST_PLACES;
    unsigned passes = MOST_PASSES;
};

// The three shapes of B-tree page: 512 bytes with a Unicode trailer (at
// 496), with an ANSI one (at 500), and 4 KiB (trailer at 4072).
enum class page_kind : std::uint8_t { unicode, ansi, four_k };
page_kind page_kind_of(pst_format f) noexcept;

// A B-tree page seen on the image: its kind, block id and the image
// position of its first byte. A 4 KiB page that starts before the block it
// was found in (by its last sector) is found with checked false:
// page_index::prepare reads and checks it.
struct page_seen {
    std::uint64_t bid = 0;
    std::uint64_t at = 0;
    page_kind kind = page_kind::unicode;
    bool checked = true;
};

// A page in the index: with a keyed hash of its bytes, which tells copies
// of the same page apart from other pages with its id.
struct indexed_page {
    std::uint64_t bid = 0;
    std::uint64_t at = 0;
    std::uint64_t digest = 0;
    page_kind kind = page_kind::unicode;
};

// The B-tree pages among the positions [start, start + npos) of a block of
// len bytes read from image position start: those that start at a 512-byte
// boundary (4 KiB ones, with kinds offline, those whose last sector starts
// there), type and checksum sound, id not 0. Writes at most pages_in(npos)
// to out. Keeps no state: the threads ahead of the writer call it on their
// blocks, each page in one block, and the writer adds what they found in
// order.
std::size_t find_pages(const unsigned char* bytes, std::uint64_t start, std::size_t npos, std::size_t len,
                       page_seen* out, store_kinds kinds) noexcept;
constexpr std::size_t pages_in(std::size_t npos) { return 3 * (npos / 512 + 1); }

// The B-tree pages of every store on the image, gathered as the carve pass
// goes by.
class page_index {
public:
    void add(const page_seen* pages, std::size_t n);

    // Pages that did not fit (MOST_INDEXED_PAGES reached).
    std::uint64_t dropped() const noexcept { return dropped_; }

    // Once the pass is over: reads each page again for its keyed hash (and
    // checks those found unchecked), and sorts.
    void prepare(const image& img);

    // The copies of one page with the same bytes: sorted by place.
    struct copies {
        const indexed_page* first = nullptr;
        std::size_t count = 0;
        bool has(std::uint64_t at) const;
    };
    // The pages of kind k with block id bid, a group for each different
    // bytes; at most `most` groups, more_groups set when there were more.
    std::vector<copies> find(page_kind k, std::uint64_t bid, std::size_t most, bool& more_groups) const;

private:
    std::vector<page_seen> seen_;      // as the carve pass found them
    std::vector<indexed_page> entries_;  // once prepared
    std::uint64_t dropped_ = 0;
};

// A store as rebuilt.
struct rebuilt_store {
    store_counts counts;           // of the file as written
    std::vector<byte_run> runs;    // in store order
    // The stretches of runs placed by the trailers of blocks the index does
    // not list alone, in store order: only 16-bit signatures put them there.
    std::vector<byte_run> by_trailers;
    std::uint64_t ambiguous = 0;   // pages and blocks left out: different bytes in places that both fit
    std::uint64_t borrowed = 0;    // pages and blocks found only where another store holds them
    std::uint64_t borrowed_from = 0;  // that store's position (the one most were found in)
    bool leftover = false;         // most of its blocks are another's: written with its own only
    unsigned pass = 0;             // the pass that rebuilt it, from 1
    std::string note;              // what kept it short of whole, when something did
};

// What write_runs could not read, left as zeros: bytes in all, and the
// first stretch of them on the image.
struct unread_bytes {
    std::uint64_t total = 0;
    std::uint64_t first = 0, first_len = 0;
};

// Writes into fd, a new and empty file of size bytes, the image's bytes
// that runs name, each at its offset in the file, and zeros elsewhere;
// bytes that cannot be read stay zeros, counted in unread. Acts on stop
// signals between reads, the display showing the scan at reached (the
// image's end when left out). False, errno set, when a write fails. The
// rebuilt store is written with it, a store's copy through its file's
// runs, and one read from a compressed file's contents (carve.cc).
bool write_runs(const image& img, const std::vector<byte_run>& runs, std::uint64_t size, int fd,
                unread_bytes& unread, std::uint64_t reached = UINT64_MAX);

class rebuilder {
public:
    rebuilder(const image& img, page_index& pages, const rebuild_bounds& bounds = {});
    ~rebuilder();
    rebuilder(const rebuilder&) = delete;
    rebuilder& operator=(const rebuilder&) = delete;

    // A store found whole on the image (in place, or through its file
    // system), whose header lies at pos and whose bytes the runs place: a
    // page or block found only where it holds the same offset is its.
    void claim(std::uint64_t pos, const std::vector<byte_run>& runs);

    // A store to rebuild, whose header h lies at image position pos;
    // returns its number.
    std::size_t add(std::uint64_t pos, const pst_header& h);

    // The next pass: takes the stores still waiting, as many as its bounds
    // hold, finds their pages, reads the image once more for their blocks
    // (on the scan's threads, acting on stop signals) and places them.
    // False when no store was waiting. The stores it settled, ready for
    // write, are in settled(); after MOST_PASSES passes the stores left are
    // settled unbuilt, their note saying why.
    bool pass();
    const std::vector<std::size_t>& settled() const noexcept;

    // Writes store k, once settled, into fd (a new, empty file) and checks
    // what it wrote; its pieces are let go, and its runs claimed for the
    // stores after it. False, errno set, when a write fails. A store that
    // was not rebuilt writes nothing and has counts.checked false.
    bool write(std::size_t k, int fd, rebuilt_store& out);

private:
    struct impl;
    std::unique_ptr<impl> m_;
};
