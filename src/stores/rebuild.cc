#include "stores/rebuild.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <numeric>

#include "io/pool.hpp"
#include "io/progress.hpp"
#include "stores/keyed_hash.hpp"
#include "stores/unlisted_runs.hpp"

namespace {

// A block is split between two fragments only at a boundary of the file
// system's clusters, which are whole sectors; pages are looked for at
// sector boundaries for the same reason.
constexpr std::uint64_t SECTOR = 512;

// Two placed pieces of a store with the same shift between store and
// image offsets are one fragment, and the bytes between them are copied
// too, when they lie this close, or when no block sought and not placed
// lies between them (a block missing there may mean the fragment ends, and
// the bytes after it are another file's).
constexpr std::uint64_t JOIN = 512;

// The extra pass reads this much at a time, with the bytes of the largest
// block sought before it, for a block that straddles two reads: its work
// is a compare every 64 bytes, and with 256 KiB a sixth of a page-cached
// pass went to handing the pieces between threads (512 KiB took 15% more
// time than 1 MiB, run for run). The rebuilt store is copied in pieces of
// COPY_CHUNK.
constexpr std::size_t CHUNK = std::size_t{1} << 20;
constexpr std::size_t COPY_CHUNK = 256 * 1024;

// Different pages with one id that a lookup reads (a real store has one
// or two: an old version beside it); places tried for a block's first
// bytes; rounds of the placing phases.
constexpr std::size_t MOST_PAGE_GROUPS = 8;
constexpr std::size_t MOST_HEADS = 16;
constexpr std::size_t MOST_WALK_SHIFTS = 64;
constexpr unsigned MOST_ROUNDS = 16;
// Units looked back at for the shifts of the fragment a block's first
// bytes may lie in.
constexpr std::size_t LOOK_BACK = 64;

// Blocks the index does not list (unlisted_runs.hpp). The extra pass keeps
// every block it sees whose checksum matches and whose id is no higher
// than the highest its stores list, of their kinds (16 bytes each); a
// block it finds where a store found whole, or one written in an earlier
// pass, lies is not kept. Checking a block's checksum costs a read of its
// bytes: at most UNLISTED_CRC_BYTES a piece of the pass (4 times its
// bytes), beyond which the rest of the piece is not looked at, and no run
// goes across it (content dense with small numbers where trailers lie,
// a crafted image; a real store's blocks cost a third of that). The
// offsets tried for the blocks seen, all the stores of a pass together,
// are at most UNLISTED_TRIES; runs kept, MOST_UNLISTED_RUNS (40 bytes
// each), also all the stores of a pass together: a crafted image with a
// thousand headers at one phase would otherwise have every run found
// again for each of them. A hole between two placed pieces of this size at most is tried
// for a block over both (4 of the largest blocks of its kind).
constexpr std::size_t MOST_UNLISTED_SEEN = std::size_t{1} << 18;
constexpr std::size_t MOST_UNLISTED_RUNS = std::size_t{1} << 16;
constexpr std::uint64_t UNLISTED_TRIES = std::uint64_t{1} << 28;
constexpr std::size_t UNLISTED_CRC_BYTES = 4 * CHUNK;
constexpr std::size_t HOLE_BLOCKS = 4;

// Image bytes [at, at + n) read by position, when all lie within the
// image: how many arrived, 0 when they do not lie within it.
std::size_t read_within(const image& img, std::uint64_t at, unsigned char* dst, std::size_t n) {
    if (at > img.size || n > img.size - at)
        return 0;
    return n == 0 ? 0 : img.read_at(img, at, dst, n);
}

// An id of width 4 or 8, read with one load where the host is
// little-endian: the extra pass reads one for every 64 bytes of the image.
std::uint64_t load_id(const unsigned char* p, std::size_t width) {
    if constexpr (std::endian::native == std::endian::little) {
        if (width == 8) {
            std::uint64_t v;
            std::memcpy(&v, p, sizeof v);
            return v;
        }
        std::uint32_t v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    return load_le(p, width);
}

// The shift between a store's offsets and the image's in one fragment
// (modulo 2^64: only compared, and added back to an offset).
std::uint64_t shift(std::uint64_t img, std::uint64_t ib) { return img - ib; }

// The checksum of pages and blocks without its start and end inversions
// (see pst_crc): linear, so that the checksum of two pieces put together
// follows from theirs (crc32_combine_op).
std::uint32_t raw_crc(std::uint32_t r, const unsigned char* p, std::size_t n) {
    return static_cast<std::uint32_t>(::crc32_z(r ^ 0xFFFFFFFFUL, p, n) ^ 0xFFFFFFFFUL);
}

bool write_at(int fd, const unsigned char* p, std::size_t n, std::uint64_t at) {
    while (n > 0) {
        const ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(at));
        if (w < 0 && errno == EINTR) {
            write_interrupted();
            continue;
        }
        if (w <= 0) {
            if (w == 0)
                errno = ENOSPC;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
        at += static_cast<std::uint64_t>(w);
    }
    return true;
}

// The formats by the shape of their trailers: the classes of blocks the
// extra pass looks for, and the format each class is checked as.
enum : std::uint8_t { CLASS_UNICODE, CLASS_ANSI, CLASS_4K, CLASSES };
std::uint8_t class_of(pst_format f) {
    return f == pst_format::ansi ? CLASS_ANSI : f == pst_format::ost_4k ? CLASS_4K : CLASS_UNICODE;
}
constexpr pst_format FORMAT_OF_CLASS[CLASSES] = {pst_format::unicode, pst_format::ansi, pst_format::ost_4k};

// The largest block of a class: its size fits in 16 bits, and Unicode and
// ANSI blocks are at most 8 KiB with their trailer.
std::size_t most_span(std::uint8_t cls) {
    return cls == CLASS_4K ? block_span(pst_format::ost_4k, UINT16_MAX) : 8192;
}

std::string number(std::uint64_t v) { return std::to_string(v); }
std::string plural(std::uint64_t n, const char* one, const char* many) { return number(n) + " " + (n == 1 ? one : many); }

}  // namespace

// ---- the page index --------------------------------------------------------

page_kind page_kind_of(pst_format f) noexcept {
    return f == pst_format::ansi ? page_kind::ansi : f == pst_format::ost_4k ? page_kind::four_k : page_kind::unicode;
}

std::size_t find_pages(const unsigned char* bytes, std::uint64_t start, std::size_t npos, std::size_t len,
                       page_seen* out, store_kinds kinds) noexcept {
    std::size_t n = 0;
    // Page starts at 512-byte boundaries of the image, a byte compare each
    // for the type, the checksum only where the type is a B-tree page's. A
    // store in fragments lies in a file system's clusters, whole sectors,
    // so its pages start on sector boundaries; a page in place (a store at
    // any position) is found there without the index. Every 64 bytes
    // instead cost the carve of a page-cached 8 GiB image a fifth more
    // time; every 512, a fiftieth.
    const auto is_ptype = [](const unsigned char* t) { return t[0] == t[1] && (t[0] == PTYPE_BBT || t[0] == PTYPE_NBT); };
    const bool four_k = kinds == store_kinds::pst_and_ost;
    constexpr std::size_t LAST_SECTOR = PAGE_SIZE_4K - SECTOR;
    const page_format& uni = page_format_of(pst_format::unicode);
    const page_format& ansi = page_format_of(pst_format::ansi);
    const page_format& big = page_format_of(pst_format::ost_4k);
    std::size_t i = static_cast<std::size_t>((SECTOR - start % SECTOR) % SECTOR);
    for (; i < npos && i + SECTOR <= len; i += SECTOR) {
        const unsigned char* page = bytes + i;
        for (const page_format* l : {&uni, &ansi}) {
            const unsigned char* t = page + l->trailer;
            if (!is_ptype(t))
                continue;
            const std::uint64_t bid = load_le(t + l->bid_at, l->word);
            if (bid == 0 || load_le(t + l->crc_at, 4) != pst_crc(page, l->trailer))
                continue;
            out[n++] = page_seen{bid, start + i, l == &uni ? page_kind::unicode : page_kind::ansi, true};
        }
        // A 4 KiB page is found by its last sector, which holds its
        // trailer: its first bytes may lie in the block before.
        const unsigned char* t = page + (big.trailer - LAST_SECTOR);
        if (!four_k || !is_ptype(t))
            continue;
        const std::uint64_t bid = load_le(t + big.bid_at, 8);
        if (bid == 0 || start + i < LAST_SECTOR)
            continue;
        if (i < LAST_SECTOR) {
            out[n++] = page_seen{bid, start + i - LAST_SECTOR, page_kind::four_k, false};
            continue;
        }
        const unsigned char* first = page - LAST_SECTOR;
        if (load_le(t + big.crc_at, 4) == pst_crc(first, big.trailer))
            out[n++] = page_seen{bid, start + i - LAST_SECTOR, page_kind::four_k, true};
    }
    return n;
}

void page_index::add(const page_seen* pages, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        if (seen_.size() == MOST_INDEXED_PAGES) {
            dropped_ += n - i;
            return;
        }
        seen_.push_back(pages[i]);
    }
}

void page_index::prepare(const image& img) {
    // Each page read once more for its hash (a few hundred for a store of
    // gigabytes' worth of pages: the scan's threads need not hash them);
    // the 4 KiB pages found across two blocks of the pass checked too.
    const page_format& big = page_format_of(pst_format::ost_4k);
    std::unique_ptr<unsigned char[]> page(new unsigned char[PAGE_SIZE_4K]);
    entries_.reserve(seen_.size());
    for (const page_seen& p : seen_) {
        const std::size_t size = p.kind == page_kind::four_k ? PAGE_SIZE_4K : PAGE_SIZE;
        if (read_within(img, p.at, page.get(), size) != size)
            continue;
        if (!p.checked &&
            load_le(page.get() + big.trailer + big.crc_at, 4) != pst_crc(page.get(), big.trailer))
            continue;
        entries_.push_back(indexed_page{p.bid, p.at, keyed_hash(page.get(), size), p.kind});
    }
    std::vector<page_seen>().swap(seen_);
    std::sort(entries_.begin(), entries_.end(), [](const indexed_page& a, const indexed_page& b) {
        return std::tie(a.kind, a.bid, a.digest, a.at) < std::tie(b.kind, b.bid, b.digest, b.at);
    });
}

bool page_index::copies::has(std::uint64_t at) const {
    const indexed_page* end = first + count;
    const indexed_page* it =
        std::lower_bound(first, end, at, [](const indexed_page& p, std::uint64_t a) { return p.at < a; });
    return it != end && it->at == at;
}

std::vector<page_index::copies> page_index::find(page_kind k, std::uint64_t bid, std::size_t most,
                                                 bool& more_groups) const {
    more_groups = false;
    std::vector<copies> out;
    auto it = std::lower_bound(entries_.begin(), entries_.end(), std::pair{k, bid}, [](const indexed_page& p, auto key) {
        return std::pair{p.kind, p.bid} < key;
    });
    while (it != entries_.end() && it->kind == k && it->bid == bid) {
        if (out.size() == most) {
            more_groups = true;
            break;
        }
        auto end = it;
        while (end != entries_.end() && end->kind == k && end->bid == bid && end->digest == it->digest)
            ++end;
        out.push_back({&*it, static_cast<std::size_t>(end - it)});
        it = end;
    }
    return out;
}

// ---- writing ---------------------------------------------------------------

bool write_runs(const image& img, const std::vector<byte_run>& runs, std::uint64_t size, int fd,
                unread_bytes& unread, std::uint64_t reached) {
    unread = unread_bytes{};
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0)
        return false;
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[COPY_CHUNK]);
    for (const byte_run& r : runs) {
        for (std::uint64_t done = 0; done < r.len;) {
            // Stop signals are acted on between reads, as in the extra pass.
            checkpoint(reached == UINT64_MAX ? img.size : reached);
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(COPY_CHUNK, r.len - done));
            const std::uint64_t at = r.img_offset + done;
            const std::size_t got = read_within(img, at, buffer.get(), n);
            if (got > 0 && !write_at(fd, buffer.get(), got, r.file_offset + done))
                return false;
            if (got == n) {
                done += n;
                phase_add(n);  // the copy's progress, for the display
                continue;
            }
            // The unit the source loses whole stays zeros, and the reading
            // goes on after it where the source says where that is (a
            // compressed file's unit, a device's sector): one damaged unit
            // of a compressed store does not take the rest of the chunk.
            const std::uint64_t bad = at + got;
            std::uint64_t resume = at + n;
            if (img.unit_end != nullptr && bad < img.size)
                resume = std::min(std::max(img.unit_end(img, bad), bad + 1), resume);
            if (unread.total == 0)
                unread.first = bad;
            if (unread.first + unread.first_len == bad)
                unread.first_len += resume - bad;
            unread.total += resume - bad;
            phase_add(resume - at);
            done = resume - r.img_offset;
        }
    }
    return true;
}

// ---- the rebuilder ---------------------------------------------------------

struct rebuilder::impl {
    impl(const image& i, page_index& p, const rebuild_bounds& b) : img(i), pages(p), bounds(b) {}

    const image& img;
    page_index& pages;
    const rebuild_bounds bounds;
    bool prepared = false;

    // A page or block of a store being rebuilt, and where it was placed.
    enum : std::uint8_t { HEADER, PAGE, BLOCK };
    // How it was placed: not yet; where its neighbours in the store lie
    // (or in place, at the header's shift); as the one candidate; as the
    // one copy of the same bytes that no other store holds; the first of
    // several copies of the same bytes.
    enum : std::uint8_t { UNPLACED, BY_PLACE, BY_ONLY, BY_CLAIMS, BY_FIRST };
    // Why one is not placed.
    enum : std::uint8_t { NOT_FOUND, IN_PART, AMBIGUOUS, LEFT_OUT };
    struct unit {
        std::uint64_t ib = 0;        // store offset
        std::uint64_t img = 0;       // image place of its first byte
        std::uint64_t tail_img = 0;  // put together: image place of its bytes from the seam
        std::uint32_t tried = 0;      // a hash of the neighbours' shifts it was last tried with
        std::uint32_t tried_all = 0;  // of the shifts its first bytes were last sought at, alone
        std::uint32_t span = 0;
        std::uint32_t head = 0;      // put together: its bytes before the seam; 0 when whole
        std::uint32_t ref = 0;       // a block's key; a page's copies in store::groups
        std::uint8_t kind = BLOCK, how = UNPLACED, why = NOT_FOUND;
        bool weak = false;  // placed by no evidence but being the first of copies of the same bytes
        bool rooted = false;  // in a run its own evidence leads to (rooted_units), once the pass is placed
        bool borrowed = false;  // found only where another store holds it (count_borrowed)
        bool placed() const { return how != UNPLACED; }
        std::uint64_t start_shift() const { return shift(img, ib); }
        std::uint64_t end_shift() const { return head != 0 ? shift(tail_img, ib + head) : shift(img, ib); }
    };

    struct store {
        std::uint64_t pos = 0;
        pst_header h;
        bool waiting = true;
        unsigned pass = 0;
        std::vector<unit> units;  // in a pass, sorted by ib
        std::vector<page_index::copies> groups;
        // The shifts of the header and of the pages placed last as its
        // trees were walked: at most MOST_WALK_SHIFTS, the oldest going
        // first but the header's, which tell different pages apart.
        std::vector<std::uint64_t> walk_shifts;
        std::uint64_t ambiguous = 0, uncertain = 0, pages_lost = 0, beyond = 0;
        std::uint64_t borrowed = 0, borrowed_from = 0, own_blocks = 0, borrowed_blocks = 0;
        bool leftover = false;
        std::string note;  // set when it is not rebuilt
        std::uint64_t top_bid = 0;  // the highest block id it lists
        // Runs of blocks it does not list placed in its gaps, by store
        // offset, and what was found of them.
        std::vector<byte_run> unlisted;
        std::uint64_t unlisted_runs = 0, unlisted_blocks = 0, unlisted_bytes = 0, unlisted_joined = 0;
        std::uint64_t unlisted_ambiguous = 0, unlisted_held = 0;
        // Blocks it does not list that lie in a hole between two of its
        // pieces at a neighbour's shift, too few to be placed.
        std::uint64_t unlisted_short = 0;
        unsigned unlisted_need = 0;
        bool unlisted_cut = false, unlisted_full = false;
    };

    // A block sought: its id, offset and size in the stores that list it,
    // sought once for all of them, and its places found.
    struct key {
        std::uint64_t bid = 0, ib = 0;
        std::uint16_t cb = 0;
        std::uint8_t cls = 0;
        bool many = false;  // more than MOST_COPIES places: the rest not kept
        std::uint32_t first = 0, count = 0;
        friend bool operator<(const key& a, const key& b) {
            return std::tie(a.cls, a.bid, a.ib, a.cb) < std::tie(b.cls, b.bid, b.ib, b.cb);
        }
        friend bool operator==(const key& a, const key& b) {
            return a.cls == b.cls && a.bid == b.bid && a.ib == b.ib && a.cb == b.cb;
        }
    };
    // A place a block's trailer was found at: image position just past it;
    // whole when the checksum of the bytes before it matches (their keyed
    // hash in digest), otherwise a block split over two fragments or
    // overwritten.
    struct found {
        std::uint64_t end = 0, digest = 0;
        std::uint32_t key = 0;
        bool whole = false;
    };
    // Image runs known to be another store's: the stores found whole and
    // those rebuilt before, each run mapping store offsets to the image.
    struct claim {
        std::uint64_t img = 0, len = 0, ib = 0, owner = 0;
    };
    class claim_set {
    public:
        // A claim of owner's (a position: the top bit is free), rooted or
        // not (rooted_units).
        void add(std::uint64_t owner, std::uint64_t at, std::uint64_t len, std::uint64_t ib, bool rooted = true) {
            if (len == 0)
                return;
            v_.push_back({at, len, ib, owner | (rooted ? ROOTED : 0)});
            sorted_ = false;
        }
        void clear() {
            v_.clear();
            reach_.clear();
            sorted_ = true;
        }
        // Cleared, its memory given back.
        void release() {
            std::vector<claim>().swap(v_);
            std::vector<std::uint64_t>().swap(reach_);
            sorted_ = true;
        }
        // The owner of a claim that holds image bytes [at, at + len) at
        // store offset ib, other than not_owner; UINT64_MAX when none does.
        // The claims before at are looked at only while one of them
        // reaches it (reach_: the furthest end of those up to each), so a
        // lookup among claims that do not overlap looks at one.
        std::uint64_t owner(std::uint64_t not_owner, std::uint64_t ib, std::uint64_t at, std::uint64_t len,
                            bool rooted_only = false) {
            sort();
            auto i = static_cast<std::size_t>(
                std::upper_bound(v_.begin(), v_.end(), at, [](std::uint64_t a, const claim& c) { return a < c.img; }) -
                v_.begin());
            while (i-- > 0 && reach_[i] > at) {
                const claim& c = v_[i];
                const std::uint64_t o = c.owner & ~ROOTED;
                if (o != not_owner && (!rooted_only || (c.owner & ROOTED) != 0) && at - c.img + len <= c.len &&
                    c.ib + (at - c.img) == ib)
                    return o;
            }
            return UINT64_MAX;
        }

        // Whether a claim of an owner other than not_owner overlaps image
        // bytes [at, at + len) at all.
        bool overlaps(std::uint64_t not_owner, std::uint64_t at, std::uint64_t len) {
            sort();
            auto i = static_cast<std::size_t>(
                std::lower_bound(v_.begin(), v_.end(), at + len, [](const claim& c, std::uint64_t a) { return c.img < a; }) -
                v_.begin());
            while (i-- > 0 && reach_[i] > at)
                if ((v_[i].owner & ~ROOTED) != not_owner && v_[i].img + v_[i].len > at)
                    return true;
            return false;
        }

    private:
        void sort() {
            if (sorted_)
                return;
            std::sort(v_.begin(), v_.end(), [](const claim& a, const claim& b) { return a.img < b.img; });
            reach_.resize(v_.size());
            std::uint64_t far = 0;
            for (std::size_t i = 0; i < v_.size(); ++i)
                reach_[i] = far = std::max(far, v_[i].img + v_[i].len);
            sorted_ = true;
        }
        static constexpr std::uint64_t ROOTED = std::uint64_t{1} << 63;
        std::vector<claim> v_;
        std::vector<std::uint64_t> reach_;
        bool sorted_ = true;
    };

    std::vector<store> stores;
    std::vector<std::size_t> settled;
    unsigned passes = 0;
    claim_set claims;         // the stores found whole, and those written
    claim_set pass_claims;    // the placed units of the stores of the pass, rooted or not
    claim_set covered;        // the fragments of the stores of the pass, with the runs of unlisted blocks placed

    // The pass at work.
    std::vector<std::size_t> in_pass;
    std::vector<key> keys;
    std::vector<found> places;
    std::uint64_t unreadable = 0;
    bool places_full = false;
    // Blocks the pass saw whose checksum matches and that no key was found
    // as (see MOST_UNLISTED_SEEN): its end on the image, its class in the
    // top 2 bits; the low 32 bits of its id, its size and signature. cb 0
    // marks bytes not looked at.
    struct seen_block {
        std::uint64_t end_cls = 0;
        std::uint32_t bid = 0;
        std::uint16_t cb = 0, sig = 0;
        std::uint64_t end() const { return end_cls & ~(std::uint64_t{3} << 62); }
        std::uint8_t cls() const { return static_cast<std::uint8_t>(end_cls >> 62); }
    };
    static seen_block seen_at(std::uint64_t end, std::uint8_t cls, std::uint64_t bid, std::uint16_t cb, std::uint16_t sig) {
        return {end | std::uint64_t{cls} << 62, static_cast<std::uint32_t>(bid), cb, sig};
    }
    std::vector<seen_block> blocks_seen;
    std::uint64_t seen_reach = UINT64_MAX;  // blocks seen past this were not kept
    std::uint64_t unexamined = 0;           // bytes of the pass whose blocks were not all looked at
    // Blocks put together in a pass, each two reads of a block: at most 16
    // for each page and block sought (a crafted image may plant trailers
    // found in part by the thousand).
    std::uint64_t assemblies = 0;
    bool assemblies_cut = false;
    // The walk at work.
    std::size_t walking = 0;
    std::size_t budget = 0;
    bool alone = false, deferred = false;
    bool heaped = false;  // the store's blocks, from heap_from on, are a heap by offset
    std::size_t heap_from = 0;
    std::vector<unit> late_pages;  // pages walked once its blocks were heaped
    std::vector<std::uint32_t> key_slots;  // open addressing over keys, while they are gathered

    std::uint64_t claimed(std::uint64_t not_owner, std::uint64_t ib, std::uint64_t at, std::uint64_t len) {
        // Claims of whole and written stores, and of rooted units of the
        // pass: a copy there is that store's.
        const std::uint64_t o = claims.owner(not_owner, ib, at, len);
        return o != UINT64_MAX ? o : pass_claims.owner(not_owner, ib, at, len, true);
    }

    // ---- walking a store's trees -------------------------------------------

    static const page_format& pages_of(const store& s) { return page_format_of(s.h.format); }

    void place_page(store& s, std::uint64_t ib, std::uint32_t len, std::uint64_t at, std::uint8_t how) {
        if (!charge())
            return;
        unit u;
        u.ib = ib;
        u.span = len;
        u.img = at;
        u.kind = PAGE;
        u.how = how;
        push_page(s, u);
        const std::uint64_t d = shift(at, ib);
        if (std::find(s.walk_shifts.begin(), s.walk_shifts.end(), d) != s.walk_shifts.end())
            return;
        if (s.walk_shifts.size() == MOST_WALK_SHIFTS)
            s.walk_shifts.erase(s.walk_shifts.begin() + 1);
        s.walk_shifts.push_back(d);
    }

    // A page of the store being walked, found by its id wherever it lies:
    // in place first (the header's shift), then the pages indexed with its
    // id, one read for each different bytes. One that fits alone is taken;
    // copies of the same bytes in several places are placed with the
    // blocks; different bytes that fit are told apart by the shift of a
    // page placed already, or left out.
    static bool fetch_page(void* ctx, const bref& ref, std::uint8_t ptype, unsigned char* page) {
        auto& m = *static_cast<impl*>(ctx);
        store& s = m.stores[m.walking];
        if (m.deferred)
            return false;
        const std::size_t size = pages_of(s).size;
        if (s.pos <= UINT64_MAX - ref.ib && read_within(m.img, s.pos + ref.ib, page, size) == size &&
            page_verifies(page, s.h.format, ptype, ref)) {
            m.place_page(s, ref.ib, static_cast<std::uint32_t>(size), s.pos + ref.ib, BY_PLACE);
            return !m.deferred;
        }
        bool more = false;
        const std::vector<page_index::copies> groups = m.pages.find(page_kind_of(s.h.format), ref.bid, MOST_PAGE_GROUPS, more);
        std::vector<std::size_t> fit;
        for (std::size_t g = 0; g < groups.size(); ++g)
            if (read_within(m.img, groups[g].first->at, page, size) == size && page_verifies(page, s.h.format, ptype, ref))
                fit.push_back(g);
        if (fit.empty())
            return false;
        std::size_t pick = fit[0];
        std::uint64_t at = groups[pick].first->at;
        std::uint8_t how = BY_ONLY;
        if (fit.size() > 1 || more) {
            // Different bytes: the copy at a shift of a page placed already.
            std::size_t supported = 0;
            for (const std::size_t g : fit)
                for (const std::uint64_t d : s.walk_shifts)
                    if (groups[g].has(ref.ib + d)) {
                        ++supported;
                        pick = g;
                        at = ref.ib + d;
                        break;
                    }
            if (supported != 1 || more) {
                ++s.ambiguous;
                return false;
            }
            how = BY_PLACE;
        } else if (groups[pick].count > 1) {
            // The same bytes in several places: which is the store's is
            // decided with its blocks.
            if (!m.charge())
                return false;
            unit u;
            u.ib = ref.ib;
            u.span = static_cast<std::uint32_t>(size);
            u.kind = PAGE;
            u.ref = static_cast<std::uint32_t>(s.groups.size());
            s.groups.push_back(groups[pick]);
            m.push_page(s, u);
            return read_within(m.img, at, page, size) == size;
        }
        m.place_page(s, ref.ib, static_cast<std::uint32_t>(size), at, how);
        return !m.deferred && read_within(m.img, at, page, size) == size;
    }

    static void page_seen_cb(void* ctx, const bref&, bool ok, std::uint8_t) {
        auto& m = *static_cast<impl*>(ctx);
        if (!ok && !m.deferred)
            ++m.stores[m.walking].pages_lost;
    }

    // The key of block (cls, bid, ib, cb), added when new.
    std::uint32_t key_of(const key& k) {
        if (2 * (keys.size() + 1) > key_slots.size()) {
            key_slots.assign(key_slots.empty() ? 1024 : 2 * key_slots.size(), UINT32_MAX);
            for (std::uint32_t i = 0; i < keys.size(); ++i)
                key_slots[slot_free(keys[i])] = i;
        }
        std::size_t at = slot_of(k);
        for (; key_slots[at] != UINT32_MAX; at = (at + 1) & (key_slots.size() - 1))
            if (keys[key_slots[at]] == k)
                return key_slots[at];
        key_slots[at] = static_cast<std::uint32_t>(keys.size());
        keys.push_back(k);
        return key_slots[at];
    }
    std::size_t slot_of(const key& k) const {
        const std::uint64_t h = (k.bid * 0x9E3779B97F4A7C15ULL) ^ (k.ib * 0xC2B2AE3D27D4EB4FULL) ^ (std::uint64_t{k.cb} << 48 | k.cls);
        return static_cast<std::size_t>((h ^ h >> 29) * 0xBF58476D1CE4E5B9ULL >> 20) & (key_slots.size() - 1);
    }
    std::size_t slot_free(const key& k) const {
        std::size_t at = slot_of(k);
        while (key_slots[at] != UINT32_MAX)
            at = (at + 1) & (key_slots.size() - 1);
        return at;
    }

    std::size_t units_in_pass() const {
        std::size_t n = 0;
        for (const std::size_t k : in_pass)
            n += stores[k].units.size();
        return n;
    }

    // Room for one more page or block in the pass: false, the walk then
    // deferred, when it is full and other stores came first; a store alone
    // in the pass keeps every page (its blocks beyond are let go).
    bool charge() {
        if (budget > 0) {
            --budget;
            return true;
        }
        if (!alone)
            deferred = true;
        return alone;
    }

    void push_page(store& s, const unit& u) { (heaped ? late_pages : s.units).push_back(u); }

    static bool by_offset(const unit& a, const unit& b) { return a.ib < b.ib; }

    static void want_block(void* ctx, const bbt_entry& e) {
        auto& m = *static_cast<impl*>(ctx);
        store& s = m.stores[m.walking];
        if (m.deferred)
            return;
        unit u;
        u.ib = e.ref.ib;
        u.span = static_cast<std::uint32_t>(block_span(s.h.format, e.cb));
        if (m.budget == 0 && m.alone) {
            // More than a pass holds: the blocks first in store order are
            // kept, those after in a heap whose top is the last kept.
            ++s.beyond;
            if (!m.heaped) {
                const auto blocks = std::stable_partition(s.units.begin(), s.units.end(), [](const unit& x) { return x.kind != BLOCK; });
                m.heap_from = static_cast<std::size_t>(blocks - s.units.begin());
                std::make_heap(blocks, s.units.end(), by_offset);
                m.heaped = true;
            }
            const auto from = s.units.begin() + static_cast<std::ptrdiff_t>(m.heap_from);
            if (from == s.units.end() || from->ib <= u.ib)
                return;
            std::pop_heap(from, s.units.end(), by_offset);
            s.units.pop_back();
        } else if (!m.charge()) {
            return;
        }
        key k;
        k.bid = e.ref.bid;
        k.ib = e.ref.ib;
        k.cb = e.cb;
        k.cls = class_of(s.h.format);
        u.ref = m.key_of(k);
        s.top_bid = std::max(s.top_bid, block_key(e.ref.bid));
        s.units.push_back(u);
        if (m.heaped)
            std::push_heap(s.units.begin() + static_cast<std::ptrdiff_t>(m.heap_from), s.units.end(), by_offset);
    }

    // Walks the trees of store k for the pass: its pages placed or to be
    // placed, its blocks to be sought. False, with nothing kept, when they
    // do not fit in what is left of the pass and others came first.
    bool walk(std::size_t k, std::size_t room, bool first) {
        store& s = stores[k];
        s.units.clear();
        s.groups.clear();
        s.walk_shifts.clear();
        s.ambiguous = s.pages_lost = s.beyond = 0;
        s.top_bid = 0;
        unit header;
        header.kind = HEADER;
        header.span = static_cast<std::uint32_t>(s.h.header_size);
        header.img = s.pos;
        header.how = BY_PLACE;
        s.units.push_back(header);
        s.walk_shifts.push_back(shift(s.pos, 0));
        walking = k;
        budget = room > 1 ? room - 1 : 0;
        alone = first;
        deferred = false;
        heaped = false;
        late_pages.clear();
        const store_reader none{};
        const std::uint64_t most_pages = *s.h.file_eof / pages_of(s).size + 2;
        const std::size_t keys_before = keys.size();
        const tree_visitor blocks{page_seen_cb, want_block, nullptr, this, fetch_page};
        walk_tree(s.h.format, none, *s.h.bbt, PTYPE_BBT, most_pages, blocks);
        const tree_visitor nodes{page_seen_cb, nullptr, nullptr, this, fetch_page};
        walk_tree(s.h.format, none, *s.h.nbt, PTYPE_NBT, most_pages, nodes);
        s.units.insert(s.units.end(), late_pages.begin(), late_pages.end());
        std::vector<unit>().swap(late_pages);
        heaped = false;
        if (deferred) {
            s.units.clear();
            s.groups.clear();
            // The keys only it added go; the slots are made again.
            keys.resize(keys_before);
            key_slots.clear();
            return false;
        }
        std::sort(s.units.begin(), s.units.end(), [](const unit& a, const unit& b) { return a.ib < b.ib; });
        return true;
    }

    // ---- the extra pass ----------------------------------------------------

    struct block_pass;
    static void pass_work(void* ctx, std::uint64_t u, unsigned slot);
    bool look_at_trailer(std::uint64_t end, std::uint8_t cls, std::uint64_t bid, const unsigned char* t,
                         const unsigned char* base, std::uint64_t base_pos, std::vector<found>& out) const;
    void find_blocks();

    // ---- placing -----------------------------------------------------------

    struct choice {
        std::uint64_t img = 0, tail_img = 0, digest = 0;
        std::uint32_t head = 0;
        int score = 0;
        bool operator==(const choice& o) const { return img == o.img && tail_img == o.tail_img && head == o.head; }
    };

    const key& key_of_unit(const unit& u) const { return keys[u.ref]; }
    const found* places_of(const key& k) const { return places.data() + k.first; }

    // Unit u whole at image place at: its digest in d when it fits there.
    bool whole_at(const store& s, const unit& u, std::uint64_t at, std::uint64_t& d) const {
        if (u.kind == PAGE) {
            const page_index::copies& g = s.groups[u.ref];
            d = g.first->digest;
            return g.has(at);
        }
        const key& k = key_of_unit(u);
        const found* p = places_of(k);
        for (std::uint32_t i = 0; i < k.count; ++i)
            if (p[i].whole && p[i].end - u.span == at) {
                d = p[i].digest;
                return true;
            }
        if (!k.many)
            return false;
        // More copies than were kept: read the place.
        std::unique_ptr<unsigned char[]> b(new unsigned char[u.span]);
        const pst_format f = FORMAT_OF_CLASS[k.cls];
        if (read_within(img, at, b.get(), u.span) != u.span || !block_verifies(b.get(), u.span, f, bref{k.bid, k.ib}, k.cb))
            return false;
        d = keyed_hash(b.get(), u.span);
        return true;
    }

    // Block u put together from its first bytes at head_shift and the
    // trailer that ends at tail_end, each 512-byte boundary of the image
    // where both pieces may break tried as the seam: its pieces in c when
    // its checksum then matches.
    bool assemble(const unit& u, std::uint64_t head_shift, std::uint64_t tail_end, choice& c) {
        if (assemblies == 0) {
            assemblies_cut = true;
            return false;
        }
        --assemblies;
        const key& k = key_of_unit(u);
        return assemble_block(k.cls, k.bid, u.ib, k.cb, head_shift, tail_end, c);
    }

    // Block (bid, ib, cb) of class cls put together so: see assemble.
    bool assemble_block(std::uint8_t cls, std::uint64_t bid, std::uint64_t ib, std::uint16_t cb_, std::uint64_t head_shift,
                        std::uint64_t tail_end, choice& c) const {
        const pst_format f = FORMAT_OF_CLASS[cls];
        const block_format& l = block_format_of(f);
        const std::uint64_t span = block_span(f, cb_), head_img = ib + head_shift;
        if (tail_end < span || shift(tail_end - span, ib) == head_shift)
            return false;
        const std::uint64_t tail_from = tail_end - span;  // where byte ib would lie at the trailer's shift
        std::unique_ptr<unsigned char[]> b(new unsigned char[3 * span]);
        unsigned char* head = b.get();
        unsigned char* tail = b.get() + span;
        unsigned char* whole = b.get() + 2 * span;
        if (read_within(img, tail_from, tail, span) != span)
            return false;
        // The head may lie where the image ends: as much of it as there is.
        std::size_t have = 0;
        if (head_img < img.size)
            have = read_within(img, head_img, head, static_cast<std::size_t>(std::min<std::uint64_t>(span, img.size - head_img)));
        const auto stored = static_cast<std::uint32_t>(load_le(tail + span - l.trailer + l.crc_at, 4));
        const std::size_t cb = cb_;
        const std::uint32_t tail_all = raw_crc(0, tail, cb);
        std::uint32_t rh = 0, rt = 0;  // of head[0, done) and tail[0, done)
        std::size_t done = 0;
        const std::uint64_t first = (SECTOR - head_img % SECTOR) % SECTOR;
        for (std::uint64_t h = first == 0 ? SECTOR : first; h < span && h <= have; h += SECTOR) {
            if ((tail_from + h) % SECTOR != 0)
                return false;  // the two pieces break at different places in their sectors
            const std::size_t upto = static_cast<std::size_t>(std::min<std::uint64_t>(h, cb));
            rh = raw_crc(rh, head + done, upto - done);
            rt = raw_crc(rt, tail + done, upto - done);
            done = upto;
            const std::uint32_t crc = h >= cb ? rh
                                              : static_cast<std::uint32_t>(::crc32_combine_op(
                                                    rh ^ rt, tail_all, ::crc32_combine_gen64(static_cast<z_off64_t>(cb - h))));
            if (crc != stored)
                continue;
            std::memcpy(whole, head, static_cast<std::size_t>(h));
            std::memcpy(whole + h, tail + h, static_cast<std::size_t>(span - h));
            if (!block_verifies(whole, span, f, bref{bid, ib}, cb_))
                continue;
            c = choice{head_img, tail_from + h, keyed_hash(whole, span), static_cast<std::uint32_t>(h), 0};
            return true;
        }
        return false;
    }

    // The shifts of the fragment that may hold the first bytes of unit i:
    // those of the placed units nearest before it, and of every place the
    // trailers of the two units just before it were found at (a trailer
    // lies in the fragment that holds the bytes before it).
    std::vector<std::uint64_t> head_shifts(const store& s, std::size_t i) const {
        std::vector<std::uint64_t> out;
        const auto add = [&](std::uint64_t d) {
            if (out.size() < MOST_HEADS && std::find(out.begin(), out.end(), d) == out.end())
                out.push_back(d);
        };
        std::size_t placed = 0;
        for (std::size_t j = i, seen = 0; j-- > 0 && seen < LOOK_BACK && placed < 3; ++seen)
            if (s.units[j].placed()) {
                add(s.units[j].end_shift());
                ++placed;
            }
        for (std::size_t j = i, seen = 0; j-- > 0 && seen < 2; ++seen) {
            const unit& v = s.units[j];
            if (v.kind == BLOCK) {
                const key& k = key_of_unit(v);
                for (std::uint32_t p = 0; p < k.count; ++p)
                    add(shift(places_of(k)[p].end, v.ib + v.span));
            } else if (v.kind == PAGE && !v.placed()) {
                const page_index::copies& g = s.groups[v.ref];
                for (std::size_t p = 0; p < g.count && p < MOST_COPIES; ++p)
                    add(shift(g.first[p].at, v.ib));
            }
        }
        return out;
    }

    // Every place block i could be taken from, wherever its neighbours lie:
    // the whole copies found, and the blocks put together from each trailer
    // found in part and each fragment that may hold its first bytes.
    std::vector<choice> every_choice(const store& s, std::size_t i) {
        const unit& u = s.units[i];
        std::vector<choice> out;
        const key& k = key_of_unit(u);
        std::vector<std::uint64_t> heads;
        for (std::uint32_t p = 0; p < k.count; ++p) {
            const found& f = places_of(k)[p];
            if (f.whole) {
                out.push_back(choice{f.end - u.span, 0, f.digest, 0, 0});
                continue;
            }
            if (heads.empty())
                heads = head_shifts(s, i);
            for (const std::uint64_t d : heads) {
                choice c;
                if (assemble(u, d, f.end, c) && std::find(out.begin(), out.end(), c) == out.end())
                    out.push_back(c);
            }
        }
        return out;
    }

    static bool same_bytes(const std::vector<choice>& cs) {
        return std::all_of(cs.begin(), cs.end(), [&](const choice& c) { return c.digest == cs[0].digest; });
    }

    void take(unit& u, const choice& c, std::uint8_t how, bool weak = false) {
        u.img = c.img;
        u.tail_img = c.tail_img;
        u.head = c.head;
        u.how = how;
        u.weak = weak || how == BY_FIRST;
    }

    // A placed neighbour's shift, and whether it is weak: placed as the
    // first of copies of the same bytes, or by such a neighbour.
    struct side {
        bool has = false;
        std::uint64_t shift = 0;
        bool weak = false;
    };

    // Whether other bytes than unit u's own could be taken for it: a block
    // found whole with different bytes, or whole and in part, or in more
    // places than were kept.
    bool contested(const unit& u) const {
        if (u.kind != BLOCK)
            return false;
        const key& k = key_of_unit(u);
        const found* p = places_of(k);
        bool whole = false, part = false;
        std::uint64_t digest = 0;
        for (std::uint32_t i = 0; i < k.count; ++i) {
            if (!p[i].whole) {
                part = true;
            } else if (whole && p[i].digest != digest) {
                return true;
            } else {
                whole = true;
                digest = p[i].digest;
            }
        }
        return k.many || (whole && part);
    }

    // Unit i decided by the shifts of its placed neighbours before and
    // after: the candidates that lie where either says, the one that
    // agrees with both first; copies of the same bytes that agree alike
    // are one. False when none agrees, or different bytes do alike. Where
    // other bytes could be taken, a weak neighbour does not decide: the
    // first of several copies is no evidence of which version is the
    // store's.
    bool by_neighbours(store& s, std::size_t i, side prev, side next) {
        unit& u = s.units[i];
        if ((prev.weak || next.weak) && contested(u)) {
            prev.has = prev.has && !prev.weak;
            next.has = next.has && !next.weak;
        }
        if (!prev.has && !next.has)
            return false;
        const std::uint64_t mixed = (prev.has ? prev.shift * 0x9E3779B97F4A7C15ULL : 1) ^ (next.has ? next.shift : 2);
        const auto tried = static_cast<std::uint32_t>(mixed ^ mixed >> 32);
        if (u.tried == tried && tried != 0)
            return false;
        u.tried = tried;
        std::vector<choice> cs;
        std::uint64_t d = 0;
        if (prev.has && whole_at(s, u, u.ib + prev.shift, d))
            cs.push_back(choice{u.ib + prev.shift, 0, d, 0, 1 + (next.has && next.shift == prev.shift)});
        if (next.has && (!prev.has || next.shift != prev.shift) && whole_at(s, u, u.ib + next.shift, d))
            cs.push_back(choice{u.ib + next.shift, 0, d, 0, 1});
        if (u.kind == BLOCK) {
            const key& k = key_of_unit(u);
            for (std::uint32_t p = 0; p < k.count; ++p) {
                const found& f = places_of(k)[p];
                if (f.whole)
                    continue;
                const bool tail_agrees = next.has && next.shift == shift(f.end, u.ib + u.span);
                choice c;
                if (prev.has) {
                    if (assemble(u, prev.shift, f.end, c)) {
                        c.score = 1 + tail_agrees;
                        cs.push_back(c);
                    }
                } else if (tail_agrees) {
                    for (const std::uint64_t h : head_shifts(s, i))
                        if (assemble(u, h, f.end, c)) {
                            c.score = 1;
                            cs.push_back(c);
                        }
                }
            }
        }
        if (cs.empty())
            return false;
        int best = 0;
        for (const choice& c : cs)
            best = std::max(best, c.score);
        std::vector<choice> top;
        for (const choice& c : cs)
            if (c.score == best)
                top.push_back(c);
        if (!same_bytes(top))
            return false;
        // Weak when no strong neighbour agrees with it.
        const choice& c = top[0];
        const bool by_prev = prev.has && (c.head != 0 ? true : c.img == u.ib + prev.shift);
        const bool by_next = next.has && shift(c.head != 0 ? c.tail_img : c.img, u.ib + c.head) == next.shift;
        const bool weak = !((by_prev && !prev.weak) || (by_next && !next.weak));
        take(u, c, BY_PLACE, weak);
        return true;
    }

    // The nearest placed unit's side, seen from a unit before it (its
    // first bytes' shift) or after it (its last bytes').
    static side side_of(const unit& u, bool from_before) {
        return side{true, from_before ? u.start_shift() : u.end_shift(), u.weak};
    }

    // Sweeps over the store's units, forward and back, each deciding the
    // units it meets by the placed neighbour behind it (met in the sweep)
    // and the one ahead (from before the sweep). True when one was placed.
    bool sweep(store& s, bool forward) {
        const std::size_t n = s.units.size();
        // The nearest placed unit ahead of each (4 bytes a unit: a store
        // may have half a million), which the sweep does not change.
        std::vector<std::uint32_t> ahead(n, UINT32_MAX);
        for (std::size_t step = 0, last = UINT32_MAX; step < n; ++step) {
            const std::size_t i = forward ? n - 1 - step : step;
            ahead[i] = static_cast<std::uint32_t>(last);
            if (s.units[i].placed())
                last = i;
        }
        bool changed = false;
        side last;
        for (std::size_t step = 0; step < n; ++step) {
            const std::size_t i = forward ? step : n - 1 - step;
            unit& u = s.units[i];
            if (step % 1024 == 0)
                checkpoint(img.size);
            if (!u.placed()) {
                const side front = ahead[i] == UINT32_MAX ? side{} : side_of(s.units[ahead[i]], forward);
                if (forward ? by_neighbours(s, i, last, front) : by_neighbours(s, i, front, last))
                    changed = true;
            }
            if (u.placed())
                last = side_of(u, !forward);
        }
        return changed;
    }

    // Whether a block has trailers found in part, whose first bytes are
    // sought where head_shifts says.
    bool has_split(const unit& u) const {
        if (u.kind != BLOCK)
            return false;
        const key& k = key_of_unit(u);
        return std::any_of(places_of(k), places_of(k) + k.count, [](const found& f) { return !f.whole; });
    }

    // The units with one candidate in all, placed. A block put together is
    // tried again only when the places its first bytes may lie at changed.
    bool only_candidates(store& s) {
        bool changed = false;
        for (std::size_t i = 0; i < s.units.size(); ++i) {
            unit& u = s.units[i];
            // A page left to place has copies in several places.
            if (u.placed() || u.kind == PAGE || key_of_unit(u).many)
                continue;
            if (i % 256 == 0)
                checkpoint(img.size);
            if (has_split(u)) {
                std::uint64_t mixed = 1;
                for (const std::uint64_t d : head_shifts(s, i))
                    mixed = (mixed ^ d) * 0x100000001B3ULL;
                const auto h = static_cast<std::uint32_t>(mixed ^ mixed >> 32);
                if (u.tried_all == h)
                    continue;
                u.tried_all = h;
            }
            const std::vector<choice> cs = every_choice(s, i);
            if (cs.size() == 1) {
                take(u, cs[0], BY_ONLY);
                changed = true;
            }
        }
        return changed;
    }

    void settle_by_neighbours(store& s) {
        for (unsigned round = 0; round < MOST_ROUNDS; ++round) {
            bool changed = sweep(s, true);
            changed = sweep(s, false) || changed;
            changed = only_candidates(s) || changed;
            if (!changed)
                break;
        }
    }

    // Whether unit u's place is held by another store: one found whole, one
    // written, or a unit placed by a store of the pass (when placed_too).
    std::uint64_t held_by_other(const store& s, const unit& u, bool placed_too) {
        const std::uint64_t len = u.head != 0 ? u.head : u.span;
        const std::uint64_t o = claims.owner(s.pos, u.ib, u.img, len);
        return o != UINT64_MAX ? o : pass_claims.owner(s.pos, u.ib, u.img, len, !placed_too);
    }

    // The store's fragments that hang together: placed units in store order
    // with the same shift are one run; a block put together joins the run
    // of its first bytes and that of its last. A run is rooted when the
    // store's own evidence leads there: it holds the header, a unit placed
    // as the one copy no other store holds, or a unit whose one candidate
    // lies where no other store's unit does; and so is every run joined
    // to a rooted one.
    std::vector<bool> rooted_units(const store& s) {
        const std::size_t n = s.units.size();
        std::vector<std::size_t> run_of(n, SIZE_MAX), parent;
        const auto find = [&](std::size_t x) {
            while (parent[x] != x)
                x = parent[x] = parent[parent[x]];
            return x;
        };
        std::vector<std::size_t> seeds;
        bool open = false;
        std::uint64_t d = 0;
        std::size_t run = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const unit& u = s.units[i];
            if (!u.placed())
                continue;
            if (!open || u.start_shift() != d) {
                run = parent.size();
                parent.push_back(run);
            }
            run_of[i] = run;
            if (u.kind == HEADER || u.how == BY_CLAIMS || (u.how == BY_ONLY && held_by_other(s, u, true) == UINT64_MAX))
                seeds.push_back(run);
            if (u.head != 0 && u.end_shift() != u.start_shift()) {
                // Its last bytes in a store found whole (or written) are
                // that store's: no way into its runs.
                const std::size_t next = parent.size();
                parent.push_back(next);
                if (claims.owner(s.pos, u.ib + u.head, u.tail_img, u.span - u.head) == UINT64_MAX)
                    parent[find(next)] = find(run);
                run = next;
            }
            open = true;
            d = u.end_shift();
        }
        std::vector<bool> rooted_run(parent.size(), false);
        for (const std::size_t r : seeds)
            rooted_run[find(r)] = true;
        std::vector<bool> out(n, false);
        for (std::size_t i = 0; i < n; ++i)
            out[i] = run_of[i] != SIZE_MAX && rooted_run[find(run_of[i])];
        return out;
    }

    // Adds to set a claim of store s for each stretch of the pieces of its
    // units that pick keeps with one shift (gaps of JOIN bytes at most), so
    // that claims stay as few as the store's fragments.
    // A stretch's claim is rooted when rooted(i) says so for its units.
    template <class Pick, class Rooted>
    static void add_runs(claim_set& set, const store& s, Pick pick, Rooted rooted) {
        byte_run run{0, 0, 0};
        bool run_rooted = false;
        const auto flush = [&] {
            set.add(s.pos, run.img_offset, run.len, run.file_offset, run_rooted);
            run.len = 0;
        };
        for (std::size_t i = 0; i < s.units.size(); ++i) {
            const unit& u = s.units[i];
            if (!u.placed() || u.kind == HEADER || !pick(i))
                continue;
            const bool r = rooted(i);
            if (run.len != 0 && r != run_rooted)
                flush();
            run_rooted = r;
            const byte_run parts[] = {{u.ib, u.img, u.head != 0 ? u.head : u.span},
                                      {u.ib + u.head, u.tail_img, u.head != 0 ? u.span - u.head : 0}};
            for (const byte_run& piece : parts) {
                if (piece.len == 0)
                    continue;
                const std::uint64_t end = run.file_offset + run.len;
                if (run.len != 0 && shift(run.img_offset, run.file_offset) == shift(piece.img_offset, piece.file_offset) &&
                    piece.file_offset >= end && piece.file_offset - end <= JOIN) {
                    run.len = piece.file_offset + piece.len - run.file_offset;
                    continue;
                }
                if (run.len != 0)
                    flush();
                run = piece;
            }
        }
        if (run.len != 0)
            flush();
    }

    // The claims of the stores of this pass on each other: every placed
    // unit's, then the rooted ones' (claimed() leaves a store's own out).
    void claim_rooted() {
        // A store alone in the pass has no other's to tell its own from.
        if (in_pass.size() < 2) {
            pass_claims.clear();
            return;
        }
        // Each store's rooted units first, each seeing the others' units as
        // the last claims placed them; then the claims anew.
        std::vector<std::vector<bool>> rooted;
        for (const std::size_t k : in_pass)
            rooted.push_back(rooted_units(stores[k]));
        pass_claims.clear();
        for (std::size_t j = 0; j < in_pass.size(); ++j)
            add_runs(pass_claims, stores[in_pass[j]], [](std::size_t) { return true; },
                     [&](std::size_t i) { return rooted[j][i]; });
    }

    std::uint64_t owner_of(const store& s, const unit& u, const choice& c) {
        return claimed(s.pos, u.ib, c.img, c.head != 0 ? c.head : u.span);
    }

    // The placed unit nearest after each (4 bytes a unit).
    static std::vector<std::uint32_t> next_placed(const store& s) {
        std::vector<std::uint32_t> out(s.units.size(), UINT32_MAX);
        for (std::size_t i = s.units.size(), last = UINT32_MAX; i-- > 0;) {
            out[i] = static_cast<std::uint32_t>(last);
            if (s.units[i].placed())
                last = i;
        }
        return out;
    }

    // What neighbours leave open: copies of the same bytes that another
    // store holds at the same offset are that store's (the one copy left
    // is taken). Then, at the last, in store order: each unit again by its
    // neighbours (one placed just before included), else the same bytes
    // from the first place no other store holds (or the first), else left
    // out: different bytes, or only in part.
    bool settle_the_rest(store& s, bool last_round) {
        bool changed = false;
        const std::vector<std::uint32_t> next = next_placed(s);
        side before;
        for (std::size_t i = 0; i < s.units.size(); ++i) {
            unit& u = s.units[i];
            if (u.placed()) {
                before = side_of(u, false);
                continue;
            }
            if (i % 256 == 0)
                checkpoint(img.size);
            if (last_round) {
                u.tried = 0;
                const side after = next[i] == UINT32_MAX ? side{} : side_of(s.units[next[i]], true);
                if (by_neighbours(s, i, before, after)) {
                    before = side_of(u, false);
                    continue;
                }
            }
            // The candidates (a page's copies, all the same bytes, are
            // gone through without a list: there may be thousands), and
            // the first two no other store holds.
            std::size_t count = 0, free_count = 0;
            choice first, first_free;
            if (u.kind == PAGE) {
                const page_index::copies& g = s.groups[u.ref];
                count = g.count;
                first = choice{g.first[0].at, 0, g.first[0].digest, 0, 0};
                for (std::size_t p = 0; p < g.count && free_count < 2; ++p) {
                    const choice c{g.first[p].at, 0, g.first[p].digest, 0, 0};
                    if (owner_of(s, u, c) == UINT64_MAX && free_count++ == 0)
                        first_free = c;
                }
            } else {
                const std::vector<choice> cs = every_choice(s, i);
                if (cs.empty()) {
                    if (key_of_unit(u).count > 0)
                        u.why = IN_PART;
                    continue;
                }
                if (!same_bytes(cs)) {
                    u.why = AMBIGUOUS;
                    continue;
                }
                count = cs.size();
                first = cs[0];
                for (const choice& c : cs)
                    if (owner_of(s, u, c) == UINT64_MAX && free_count++ == 0)
                        first_free = c;
            }
            if (!last_round) {
                if (free_count == 1 && count > 1) {
                    take(u, first_free, BY_CLAIMS);
                    changed = true;
                }
                continue;
            }
            take(u, free_count > 0 ? first_free : first, BY_FIRST);
            before = side_of(u, false);
            if (count > 1)
                ++s.uncertain;
        }
        if (last_round)
            for (unit& u : s.units)
                if (!u.placed() && u.why == AMBIGUOUS)
                    ++s.ambiguous;
        return changed;
    }

    // What was taken from where another store holds it: counted, and when
    // most of the blocks are, the blocks left out (a leftover of that
    // store). A unit of a rooted run is the store's own (no way into another
    // store's runs leads there: see rooted_units); one that is not, where
    // another store holds it (found whole, written before, or placed in
    // the pass), is borrowed.
    void count_borrowed(store& s) {
        const std::vector<bool> rooted = rooted_units(s);
        std::vector<std::pair<std::uint64_t, std::uint64_t>> by_owner;  // owner, count
        s.borrowed = s.borrowed_blocks = s.own_blocks = 0;
        std::vector<std::size_t> theirs;
        for (std::size_t i = 0; i < s.units.size(); ++i) {
            const unit& u = s.units[i];
            if (!u.placed() || u.kind == HEADER)
                continue;
            const std::uint64_t owner = rooted[i] ? UINT64_MAX : held_by_other(s, u, true);
            s.units[i].rooted = rooted[i];
            s.units[i].borrowed = owner != UINT64_MAX;
            if (owner == UINT64_MAX) {
                s.own_blocks += u.kind == BLOCK;
                continue;
            }
            ++s.borrowed;
            s.borrowed_blocks += u.kind == BLOCK;
            theirs.push_back(i);
            auto it = std::find_if(by_owner.begin(), by_owner.end(), [&](auto& p) { return p.first == owner; });
            if (it == by_owner.end())
                by_owner.push_back({owner, 1});
            else
                ++it->second;
        }
        if (by_owner.empty())
            return;
        s.borrowed_from = std::max_element(by_owner.begin(), by_owner.end(), [](auto& a, auto& b) { return a.second < b.second; })->first;
        // Its pages stay: they list its blocks, so that its copy counts
        // what it holds of its own against all it lists.
        if (s.borrowed_blocks > s.own_blocks) {
            s.leftover = true;
            for (const std::size_t i : theirs)
                if (s.units[i].kind == BLOCK) {
                    s.units[i].how = UNPLACED;
                    s.units[i].why = LEFT_OUT;
                }
        }
    }

    void place_pass() {
        for (const std::size_t k : in_pass)
            settle_by_neighbours(stores[k]);
        // The claims once with every store's placed units, so that the
        // rooted ones are told from what the others placed.
        claim_rooted();
        // Copies another store's own evidence leads to are its: each store
        // so placed roots more runs, which may tell another's apart.
        for (unsigned round = 0; round < MOST_ROUNDS; ++round) {
            claim_rooted();
            bool changed = false;
            for (const std::size_t k : in_pass) {
                changed = settle_the_rest(stores[k], false) || changed;
                settle_by_neighbours(stores[k]);
            }
            if (!changed)
                break;
        }
        claim_rooted();
        for (const std::size_t k : in_pass)
            settle_the_rest(stores[k], true);
        claim_rooted();
        for (const std::size_t k : in_pass)
            count_borrowed(stores[k]);
        // What the stores list placed, the runs of blocks they do not list
        // go in their gaps, where no other store's pieces lie.
        place_unlisted();
        // The claims of the pass go: the runs of each store written claim
        // for the stores of later passes.
        pass_claims.clear();
    }

    // The blocks seen in piece u of the pass (local, sorted here), kept
    // but where a store found whole or written lies, up to
    // MOST_UNLISTED_SEEN; a piece not all looked at is a barrier.
    void keep_seen(std::uint64_t u, bool not_all, std::vector<seen_block>& local) {
        if (not_all) {
            // A barrier: its id the piece's length (see place_unlisted).
            unexamined += CHUNK;
            local.clear();
            local.push_back(seen_at(u * CHUNK, 0, CHUNK, 0, 0));
        }
        std::sort(local.begin(), local.end(), [](const seen_block& a, const seen_block& b) { return a.end() < b.end(); });
        for (const seen_block& b : local) {
            if (seen_reach != UINT64_MAX)
                return;
            const std::uint64_t span = b.cb == 0 ? 0 : block_span(FORMAT_OF_CLASS[b.cls()], b.cb);
            if (span != 0 && claims.overlaps(UINT64_MAX, b.end() - span, span))
                continue;
            if (blocks_seen.size() == MOST_UNLISTED_SEEN) {
                seen_reach = b.end();
                return;
            }
            blocks_seen.push_back(b);
        }
    }

    // ---- blocks the index does not list ----------------------------------

    std::vector<store_gap> gaps_of(const store& s) const;
    // Whether offsets [from, to) of store ctx could hold blocks it does not
    // list: none of its pages and blocks lies there.
    static bool holds_unlisted(void* ctx, std::uint64_t from, std::uint64_t to) {
        const store& s = *static_cast<const store*>(ctx);
        const auto it = std::lower_bound(s.units.begin(), s.units.end(), from,
                                         [](const unit& u, std::uint64_t x) { return u.ib + u.span <= x; });
        return it == s.units.end() || it->ib >= to;
    }
    void place_unlisted();
    void feed(const store& s, run_finder& f, std::uint64_t& tries);
    std::size_t over_seam(const store& s, std::uint64_t a, std::uint64_t b, std::uint64_t d1, std::uint64_t d2,
                          std::uint64_t& seam);
    void join_over_holes(store& s, std::uint64_t of_class, std::uint64_t& tries);
    std::vector<std::uint32_t> whole_by_end;  // the places found whole, by their ends (place_unlisted)

    bool pass();
    // For runs_of's ends: a run starts, or ends, with a piece of the
    // store's own (not one found where another store holds it).
    enum : std::uint8_t { OWN_START = 1, OWN_END = 2 };
    std::vector<byte_run> runs_of(const store& s, std::vector<std::uint8_t>* ends = nullptr) const;
    bool write(std::size_t k, int fd, rebuilt_store& out);
    std::string note_of(const store& s) const;
};

// ---- the extra pass --------------------------------------------------------

// What the extra pass shares among its threads, and each unit's findings.
struct rebuilder::impl::block_pass {
    explicit block_pass(impl& i) : m(i) {}
    impl& m;
    // The ids sought, hashed to a bit each with their class: 128 KiB.
    static constexpr std::size_t SIEVE_BITS = std::size_t{1} << 20;
    std::vector<std::uint64_t> sieve = std::vector<std::uint64_t>(SIEVE_BITS / 64);
    // Where trailers may end: for each class, the stores' places modulo
    // its blocks' alignment.
    struct probe {
        std::uint8_t cls;
        std::uint64_t align, phase;
    };
    std::vector<probe> probes;
    std::size_t lookback = 0;
    // For each class, the highest id the stores of the pass list: blocks
    // with ids up to it are looked at as unlisted ones (0: none).
    std::uint64_t top_bid[CLASSES] = {};
    struct unit {
        std::vector<found> places;
        std::vector<seen_block> seen;
        std::uint64_t unreadable = 0;
        std::size_t checked = 0;  // bytes of unlisted blocks whose checksum was taken
        bool unexamined = false;  // UNLISTED_CRC_BYTES reached: its unlisted blocks not all looked at
    };
    std::unique_ptr<unit[]> units;

    // A trailer t of class cls that no key was found as, ending at image
    // position end: kept in out.seen when its checksum matches, the bytes
    // before it in hand in base from image position base_pos.
    static void look_at_unlisted(std::uint64_t end, std::uint8_t cls, std::uint64_t bid, const unsigned char* t,
                                 const unsigned char* base, std::uint64_t base_pos, unit& out) {
        const block_format& l = block_format_of(FORMAT_OF_CLASS[cls]);
        const auto cb = static_cast<std::uint16_t>(load_le(t, 2));
        const std::size_t span = block_span(FORMAT_OF_CLASS[cls], cb);
        if (cb == 0 || span > most_span(cls) || end < base_pos + span)
            return;
        out.checked += cb;
        if (out.checked > UNLISTED_CRC_BYTES) {
            out.unexamined = true;
            out.seen.clear();
            return;
        }
        if (load_le(t + l.crc_at, 4) == pst_crc(base + (end - span - base_pos), cb))
            out.seen.push_back(seen_at(end, cls, bid, cb, static_cast<std::uint16_t>(load_le(t + 2, 2))));
    }

    static std::size_t bit(std::uint8_t cls, std::uint64_t bid) {
        return static_cast<std::size_t>(((bid >> 2) ^ (std::uint64_t{cls} << 40)) * 0x9E3779B97F4A7C15ULL >> 44) % SIEVE_BITS;
    }
    void set(std::uint8_t cls, std::uint64_t bid) { sieve[bit(cls, bid) / 64] |= std::uint64_t{1} << (bit(cls, bid) % 64); }
    bool maybe(std::uint8_t cls, std::uint64_t bid) const {
        return (sieve[bit(cls, bid) / 64] >> (bit(cls, bid) % 64) & 1) != 0;
    }
};

// The trailer t of class cls, whose block id is bid, ends at image
// position end; base holds the image's bytes from base_pos up to end, for a
// block's checksum where the whole block is in hand.
bool rebuilder::impl::look_at_trailer(std::uint64_t end, std::uint8_t cls, std::uint64_t bid, const unsigned char* t,
                                      const unsigned char* base, std::uint64_t base_pos, std::vector<found>& out) const {
    bool any = false;
    const pst_format f = FORMAT_OF_CLASS[cls];
    const block_format& l = block_format_of(f);
    key probe_key;
    probe_key.cls = cls;
    probe_key.bid = bid;
    auto it = std::lower_bound(keys.begin(), keys.end(), probe_key);
    for (; it != keys.end() && it->cls == cls && it->bid == bid; ++it) {
        const key& k = *it;
        if (load_le(t, 2) != k.cb || load_le(t + 2, 2) != page_signature(k.ib, k.bid))
            continue;
        const std::size_t span = block_span(f, k.cb);
        const bool in_hand = end >= base_pos + span;
        const unsigned char* block = in_hand ? base + (end - span - base_pos) : nullptr;
        const bool whole = in_hand && load_le(t + l.crc_at, 4) == pst_crc(block, k.cb);
        out.push_back({end, whole ? keyed_hash(block, span) : 0, static_cast<std::uint32_t>(it - keys.begin()), whole});
        any = true;
    }
    return any;
}

// Unit u of the extra pass, on a thread of the pool: CHUNK bytes from
// u * CHUNK, read with the bytes of the largest block sought before them,
// for the blocks that straddle two units, each trailer that ends in them
// looked at.
void rebuilder::impl::pass_work(void* ctx, std::uint64_t u, unsigned k) {
    auto& pass = *static_cast<block_pass*>(ctx);
    const impl& m = pass.m;
    block_pass::unit& out = pass.units[k];
    out.places.clear();
    out.seen.clear();
    out.unreadable = 0;
    out.checked = 0;
    out.unexamined = false;
    const std::size_t size = CHUNK + pass.lookback;
    thread_local std::unique_ptr<unsigned char[]> buffer;
    thread_local std::size_t buffer_size = 0;
    if (buffer_size < size) {
        buffer.reset(new unsigned char[size]);
        buffer_size = size;
    }
    unsigned char* chunk = buffer.get() + pass.lookback;
    const std::uint64_t at = u * CHUNK;
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK, m.img.size - at));
    const auto before = static_cast<std::size_t>(std::min<std::uint64_t>(pass.lookback, at));
    const std::size_t kept = read_within(m.img, at - before, chunk - before, before) == before ? before : 0;
    const std::size_t got = read_within(m.img, at, chunk, want);
    out.unreadable = (before - kept) + (want - got);
    const std::uint64_t base_pos = at - kept;
    for (const block_pass::probe& p : pass.probes) {
        const block_format& l = block_format_of(FORMAT_OF_CLASS[p.cls]);
        const std::size_t id_from_end = l.trailer - l.bid_at;
        // Each trailer end after at, up to the last byte read.
        std::uint64_t end = at - at % p.align + p.phase;
        if (end <= at)
            end += p.align;
        for (; end <= at + got; end += p.align) {
            if (end < base_pos + l.trailer)
                continue;
            const unsigned char* t = chunk + (end - at) - l.trailer;
            const std::uint64_t bid = load_id(chunk + (end - at) - id_from_end, l.word);
            if (bid == 0)
                continue;
            if (pass.maybe(p.cls, bid) && m.look_at_trailer(end, p.cls, bid, t, chunk - kept, base_pos, out.places))
                continue;
            if (block_key(bid) <= pass.top_bid[p.cls] && !out.unexamined)
                block_pass::look_at_unlisted(end, p.cls, bid, t, chunk - kept, base_pos, out);
        }
    }
}

void rebuilder::impl::find_blocks() {
    places.clear();
    places_full = false;
    std::vector<seen_block>().swap(blocks_seen);
    seen_reach = UINT64_MAX;
    unexamined = 0;
    if (keys.empty())
        return;
    block_pass pass(*this);
    std::vector<std::uint16_t> kept(keys.size(), 0);
    for (const key& k : keys) {
        pass.set(k.cls, k.bid);
        pass.lookback = std::max(pass.lookback, block_span(FORMAT_OF_CLASS[k.cls], k.cb));
    }
    // The blocks they do not list, up to the highest id each lists, with
    // room before each for the largest of its kind.
    for (const std::size_t k : in_pass) {
        const std::uint8_t cls = class_of(stores[k].h.format);
        pass.top_bid[cls] = std::max(pass.top_bid[cls], stores[k].top_bid);
        pass.lookback = std::max(pass.lookback, most_span(cls));
    }
    // A store that starts off its blocks' alignment has its trailers off it
    // too.
    for (const std::size_t k : in_pass) {
        const store& s = stores[k];
        const std::uint8_t cls = class_of(s.h.format);
        const std::uint64_t align = block_format_of(s.h.format).align;
        const block_pass::probe p{cls, align, s.pos % align};
        if (std::none_of(pass.probes.begin(), pass.probes.end(),
                         [&](const block_pass::probe& q) { return q.cls == p.cls && q.phase == p.phase; }))
            pass.probes.push_back(p);
    }
    // On up to 8 threads, in order, as the scan reads: one thread read a
    // page-cached 8 GiB image at a third of the speed. 4 read a page-cached
    // 4 GiB image within the noise of 8, but on a Windows-like 2 GiB disk,
    // where the pass follows the copies of the stores found through their
    // file system, 8 took the whole run from 0.44 s to 0.39; their 4 MiB
    // more of buffers fit since the file map is let go before the pass
    // (27.2 MiB at most, the scan's). Slots are cheap (the buffers are the
    // threads'): 8 a thread keep them from waiting on the one that hands
    // their findings on.
    unsigned threads = 0;
    if (const unsigned cpus = cpus_allowed(); cpus > 1)
        threads = std::min({cpus, img.most_threads, 8u});
    const unsigned nslots = threads == 0 ? 1 : 8 * threads;
    pass.units.reset(new block_pass::unit[nslots]);
    const std::uint64_t count = (img.size + CHUNK - 1) / CHUNK;
    // The pass's progress on a line of its own, the scan's finished.
    progress_phase reading("rebuilding " + plural(in_pass.size(), "store", "stores") + ", pass " + number(passes) +
                                     ": looking for " + (in_pass.size() == 1 ? "its" : "their") + " blocks on the image",
                                 img.size);
    unit_pool pool(threads, nslots, pass_work, &pass);
    pool.start(0, count);
    std::vector<seen_block> local;
    for (std::uint64_t u = 0; u < count; ++u) {
        int slot;
        // Waiting in short spells, so that a stop signal is acted on.
        while ((slot = pool.wait(u, 100)) < 0)
            reading.step(u * CHUNK);
        reading.step(u * CHUNK);
        block_pass::unit& done = pass.units[static_cast<unsigned>(slot)];
        unreadable += done.unreadable;
        local.swap(done.seen);
        for (const found& f : done.places) {
            // Copies beyond MOST_COPIES of one block are not kept: its
            // neighbours' places are read instead (whole_at). A whole one
            // not kept is still a block seen, for the runs of blocks the
            // stores do not list.
            const bool room = kept[f.key] < MOST_COPIES && places.size() < bounds.places;
            if (kept[f.key] == MOST_COPIES)
                keys[f.key].many = true;
            else if (places.size() == bounds.places)
                places_full = true;
            if (room) {
                ++kept[f.key];
                places.push_back(f);
            } else if (f.whole) {
                const key& k = keys[f.key];
                local.push_back(seen_at(f.end, k.cls, k.bid, k.cb, page_signature(k.ib, k.bid)));
            }
        }
        keep_seen(u, done.unexamined, local);
        local.clear();
        pool.release(u);
    }
    pool.stop();
    reading.step(img.size);
    std::sort(places.begin(), places.end(), [](const found& a, const found& b) {
        return std::tie(a.key, a.end) < std::tie(b.key, b.end);
    });
    for (std::size_t i = 0; i < places.size();) {
        std::size_t j = i;
        while (j < places.size() && places[j].key == places[i].key)
            ++j;
        keys[places[i].key].first = static_cast<std::uint32_t>(i);
        keys[places[i].key].count = static_cast<std::uint32_t>(j - i);
        i = j;
    }
}

bool rebuilder::impl::pass() {
    settled.clear();
    if (std::none_of(stores.begin(), stores.end(), [](const store& s) { return s.waiting; }))
        return false;
    if (!prepared) {
        pages.prepare(img);
        prepared = true;
    }
    ++passes;
    in_pass.clear();
    keys.clear();
    key_slots.clear();
    unreadable = 0;
    std::size_t used = 0;
    for (std::size_t k = 0; k < stores.size(); ++k) {
        store& s = stores[k];
        if (!s.waiting)
            continue;
        if (passes > bounds.passes) {
            s.note = "the rebuild's " + number(bounds.passes) + " passes were all taken by the stores before it";
        } else if (!s.h.file_eof || !s.h.nbt || !s.h.bbt) {
            s.note = "its header gives no size or no roots";
        } else if (*s.h.file_eof > img.size) {
            s.note = "the store declares more bytes than the image holds";
        } else if (!walk(k, bounds.sought - used, in_pass.empty())) {
            break;  // it and those after it wait for the next pass
        } else {
            used += s.units.size();
            in_pass.push_back(k);
            s.pass = passes;
        }
        s.waiting = false;
        settled.push_back(k);
        if (used >= bounds.sought)
            break;
    }
    // Sorted keys for the pass's lookups by id; the units follow.
    std::vector<std::uint32_t> order(keys.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return keys[a] < keys[b]; });
    std::vector<std::uint32_t>().swap(key_slots);
    std::vector<std::uint32_t> moved(keys.size());
    for (std::uint32_t i = 0; i < order.size(); ++i)
        moved[order[i]] = i;
    // The keys put in order where they are, a cycle at a time (a copy of
    // them would be 16 MiB more at the bound).
    for (std::uint32_t i = 0; i < order.size(); ++i) {
        if (order[i] == i || order[i] == UINT32_MAX)
            continue;
        const key held = keys[i];
        std::uint32_t at = i;
        while (order[at] != i) {
            keys[at] = keys[order[at]];
            const std::uint32_t from = order[at];
            order[at] = UINT32_MAX;
            at = from;
        }
        keys[at] = held;
        order[at] = UINT32_MAX;
    }
    std::vector<std::uint32_t>().swap(order);
    for (const std::size_t k : in_pass)
        for (unit& u : stores[k].units)
            if (u.kind == BLOCK)
                u.ref = moved[u.ref];
    assemblies = 16 * used + 65536;
    assemblies_cut = false;
    find_blocks();
    place_pass();
    return true;
}

// ---- blocks the index does not list ---------------------------------------

// The store offsets nothing the store lists covers: outside its fragments
// as placed, and outside every page and block it lists but that was not
// placed (a run there would say those bytes are not what the index says).
std::vector<store_gap> rebuilder::impl::gaps_of(const store& s) const {
    std::vector<std::uint8_t> ends;
    const std::vector<byte_run> runs = runs_of(s, &ends);
    std::vector<store_gap> gaps;
    std::uint64_t at = 0;
    bool has = false;
    std::uint64_t before = 0;
    // A gap has a piece before or after it, for runs that go on from one,
    // where that piece is the store's own.
    const auto cover = [&](std::uint64_t from, std::uint64_t to, bool own_start, bool own_end, std::uint64_t d) {
        if (from > at)
            gaps.push_back({at, from, has, own_start, before, d});
        if (to >= at) {
            at = to;
            has = own_end;
            before = d;
        }
    };
    const auto cover_run = [&](std::size_t r) {
        cover(runs[r].file_offset, runs[r].file_offset + runs[r].len, (ends[r] & OWN_START) != 0, (ends[r] & OWN_END) != 0,
              shift(runs[r].img_offset, runs[r].file_offset));
    };
    std::size_t r = 0;
    for (const unit& u : s.units) {
        if (u.placed())
            continue;
        for (; r < runs.size() && runs[r].file_offset <= u.ib; ++r)
            cover_run(r);
        cover(u.ib, u.ib + u.span, false, false, 0);
    }
    for (; r < runs.size(); ++r)
        cover_run(r);
    if (at < *s.h.file_eof)
        gaps.push_back({at, *s.h.file_eof, has, false, before, 0});
    return gaps;
}

// For each store of the pass that is not a leftover, the runs of blocks it
// does not list (unlisted_runs.hpp), found among the blocks the pass saw
// and the places it found whole, in the order of their ends; then what may
// be taken of them. A run is left out where its bytes are another store's
// (one found whole or written before, or a piece another store of the pass
// placed) or the store's own elsewhere. Runs that go on from a placed
// piece of the store are decided first, by that piece as its neighbours
// decide a block; a new run that overlaps one of its store's (another copy
// of those bytes) or lies where one of another store's does is left out.
// Then where two runs fit one store's offsets, or two stores' runs the same
// bytes of the image, neither is taken, and both are counted ambiguous.
void rebuilder::impl::place_unlisted() {
    whole_by_end.clear();
    for (std::uint32_t i = 0; i < places.size(); ++i)
        if (places[i].whole)
            whole_by_end.push_back(i);
    std::sort(whole_by_end.begin(), whole_by_end.end(), [&](std::uint32_t a, std::uint32_t b) { return places[a].end < places[b].end; });
    std::uint64_t of_class[CLASSES] = {};
    for (const seen_block& b : blocks_seen)
        of_class[b.cls()] += b.cb != 0;
    for (const std::uint32_t i : whole_by_end)
        ++of_class[keys[places[i].key].cls];

    struct candidate {
        std::size_t store;
        unlisted_run r;
        bool out = false;
    };
    std::vector<candidate> runs_found;
    std::uint64_t tries = UNLISTED_TRIES;
    for (const std::size_t k : in_pass) {
        store& s = stores[k];
        s.unlisted.clear();
        s.unlisted_runs = s.unlisted_blocks = s.unlisted_bytes = s.unlisted_joined = 0;
        s.unlisted_ambiguous = s.unlisted_held = s.unlisted_short = 0;
        if (s.leftover)
            continue;
        std::vector<store_gap> gaps = gaps_of(s);
        if (gaps.empty())
            continue;
        const std::size_t room = MOST_UNLISTED_RUNS - std::min(MOST_UNLISTED_RUNS, runs_found.size());
        run_finder f(s.pos, s.h.format, *s.h.file_eof, std::move(gaps), of_class[class_of(s.h.format)], room,
                     holds_unlisted, &s);
        s.unlisted_need = f.needed_new();
        feed(s, f, tries);
        s.unlisted_cut = f.cut();
        s.unlisted_full = f.full();
        s.unlisted_ambiguous += f.moved();
        for (const unlisted_run& r : f.runs())
            runs_found.push_back({k, r});
    }

    // Where another store lies, or the store's own pieces elsewhere: the
    // stores found whole and written, and the fragments of every store of
    // the pass as it would be written (as many as their fragments).
    covered.clear();
    for (const std::size_t k : in_pass)
        for (const byte_run& r : runs_of(stores[k]))
                covered.add(stores[k].pos, r.img_offset, r.len, r.file_offset);
    for (candidate& c : runs_found) {
        const std::uint64_t at = c.r.ib + c.r.shift, len = c.r.end - c.r.ib;
        if (claims.overlaps(UINT64_MAX, at, len) || covered.overlaps(UINT64_MAX, at, len)) {
            c.out = true;
            ++stores[c.store].unlisted_held;
        }
    }
    // The runs in a space: a store's offsets (each store a group of its
    // own), or the image (one group for all).
    const auto from_of = [&](const candidate& c, bool by_image) { return by_image ? c.r.ib + c.r.shift : c.r.ib; };
    const auto group_of = [&](const candidate& c, bool by_image) { return by_image ? std::size_t{0} : c.store + 1; };
    const auto len_of = [](const candidate& c) { return c.r.end - c.r.ib; };
    const auto in_order = [&](auto pick, bool by_image) {
        std::vector<std::size_t> order;
        for (std::size_t i = 0; i < runs_found.size(); ++i)
            if (!runs_found[i].out && pick(runs_found[i]))
                order.push_back(i);
        std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
            return std::pair{group_of(runs_found[x], by_image), from_of(runs_found[x], by_image)} <
                   std::pair{group_of(runs_found[y], by_image), from_of(runs_found[y], by_image)};
        });
        return order;
    };
    // Marks in hit the runs `pick` takes that overlap another it takes, in
    // the space: in order, each against the one that reaches furthest before
    // it (which every run before it that it overlaps reaches past it too).
    std::vector<bool> hit(runs_found.size(), false);
    const auto clashes = [&](auto pick, bool by_image) {
        std::size_t far = SIZE_MAX;
        for (const std::size_t i : in_order(pick, by_image)) {
            const candidate& c = runs_found[i];
            const bool same_group = far != SIZE_MAX && group_of(runs_found[far], by_image) == group_of(c, by_image);
            const std::uint64_t far_end = same_group ? from_of(runs_found[far], by_image) + len_of(runs_found[far]) : 0;
            if (same_group && from_of(c, by_image) < far_end)
                hit[i] = hit[far] = true;
            if (!same_group || from_of(c, by_image) + len_of(c) > far_end)
                far = i;
        }
    };
    const auto drop_hit = [&](bool ambiguous) {
        for (std::size_t i = 0; i < runs_found.size(); ++i)
            if (hit[i] && !runs_found[i].out) {
                runs_found[i].out = true;
                ++(ambiguous ? stores[runs_found[i].store].unlisted_ambiguous : stores[runs_found[i].store].unlisted_held);
            }
        hit.assign(runs_found.size(), false);
    };
    const auto joining = [](const candidate& c) { return c.r.joins_before || c.r.joins_after; };
    const auto is_new = [&](const candidate& c) { return !joining(c); };
    clashes(joining, false);
    clashes(joining, true);
    drop_hit(true);
    // A new run over the offsets of one that goes on from a piece of its
    // store, or over the image where one does, is another copy's: the
    // joining runs kept, in order with the furthest end before each, and
    // each new run looked up among them.
    for (const bool by_image : {false, true}) {
        const std::vector<std::size_t> kept = in_order(joining, by_image);
        std::vector<std::uint64_t> reach(kept.size());
        for (std::size_t j = 0; j < kept.size(); ++j) {
            const candidate& c = runs_found[kept[j]];
            const bool same = j > 0 && group_of(runs_found[kept[j - 1]], by_image) == group_of(c, by_image);
            reach[j] = std::max(same ? reach[j - 1] : 0, from_of(c, by_image) + len_of(c));
        }
        for (std::size_t i = 0; i < runs_found.size(); ++i) {
            const candidate& c = runs_found[i];
            if (c.out || !is_new(c))
                continue;
            const std::pair sought{group_of(c, by_image), from_of(c, by_image) + len_of(c)};
            auto j = static_cast<std::size_t>(std::lower_bound(kept.begin(), kept.end(), sought, [&](std::size_t x, const auto& k) {
                                                  return std::pair{group_of(runs_found[x], by_image), from_of(runs_found[x], by_image)} < k;
                                              }) - kept.begin());
            hit[i] = j > 0 && group_of(runs_found[kept[j - 1]], by_image) == sought.first && reach[j - 1] > from_of(c, by_image);
        }
        drop_hit(false);
    }
    clashes(is_new, false);
    clashes(is_new, true);
    drop_hit(true);

    for (const candidate& c : runs_found) {
        if (c.out)
            continue;
        store& s = stores[c.store];
        s.unlisted.push_back({c.r.ib, c.r.ib + c.r.shift, c.r.end - c.r.ib});
        covered.add(s.pos, c.r.ib + c.r.shift, c.r.end - c.r.ib, c.r.ib);
        ++s.unlisted_runs;
        s.unlisted_blocks += c.r.blocks;
        s.unlisted_bytes += c.r.end - c.r.ib;
    }
    for (const std::size_t k : in_pass) {
        store& s = stores[k];
        std::sort(s.unlisted.begin(), s.unlisted.end(), [](const byte_run& a, const byte_run& b) { return a.file_offset < b.file_offset; });
        if (!s.leftover)
            join_over_holes(s, of_class[class_of(s.h.format)], tries);
    }
    covered.release();
    std::vector<std::uint32_t>().swap(whole_by_end);
    std::vector<seen_block>().swap(blocks_seen);
}

// Feeds finder f the blocks the pass saw and the places it found whole, in
// the order of their ends, as store s sees them.
void rebuilder::impl::feed(const store& s, run_finder& f, std::uint64_t& tries) {
    const std::uint8_t cls = class_of(s.h.format);
    std::size_t a = 0, b = 0;
    std::uint64_t skip_to = 0;
    while (a < blocks_seen.size() || b < whole_by_end.size()) {
        if ((a + b) % 4096 == 0)
            checkpoint(img.size);
        const bool from_seen =
            b == whole_by_end.size() || (a < blocks_seen.size() && blocks_seen[a].end() <= places[whole_by_end[b]].end);
        std::uint64_t end = 0, bid = 0;
        std::uint16_t cb = 0, sig = 0;
        std::uint8_t c = 0;
        if (from_seen) {
            const seen_block& x = blocks_seen[a++];
            if (x.cb == 0) {
                // Bytes not looked at: no run goes across them.
                f.barrier();
                skip_to = x.end() + x.bid;
                continue;
            }
            end = x.end();
            bid = x.bid;
            cb = x.cb;
            sig = x.sig;
            c = x.cls();
        } else {
            const found& p = places[whole_by_end[b++]];
            const key& kk = keys[p.key];
            end = p.end;
            bid = kk.bid;
            cb = kk.cb;
            sig = page_signature(kk.ib, kk.bid);
            c = kk.cls;
        }
        if (end >= seen_reach) {
            f.barrier();
            break;
        }
        if (end <= skip_to)
            continue;
        const std::uint64_t span = block_span(FORMAT_OF_CLASS[c], cb);
        if (c != cls) {
            f.other(end - span, end);
            continue;
        }
        // An id above the highest it lists is not looked at for it, as the
        // pass looks at none above the highest of them all.
        if (block_key(bid & 0xFFFFFFFFULL) > s.top_bid && s.top_bid <= UINT32_MAX)
            continue;
        f.block(end, static_cast<std::uint32_t>(bid), cb, sig, tries);
    }
    f.finish();
}

// The blocks over a seam between two fragments of store s in the stretch
// [a, b) of its offsets, which nothing placed covers: its first bytes at
// shift d1 (the fragment before), its last at d2 (the one after). Each
// place a block may end there is read at d2, and a block whose trailer
// fits its offset is put together as a listed one is (each 512-byte
// boundary tried as the seam; the checksum decides). How many fit; seam,
// the store offset where the one that fits is cut.
std::size_t rebuilder::impl::over_seam(const store& s, std::uint64_t a, std::uint64_t b, std::uint64_t d1, std::uint64_t d2,
                                       std::uint64_t& seam) {
    const std::uint8_t cls = class_of(s.h.format);
    const pst_format f = s.h.format;
    const block_format& l = block_format_of(f);
    if (b <= a || b - a < l.trailer || d1 == d2)
        return 0;
    std::vector<unsigned char> tail(static_cast<std::size_t>(b - a));
    if (read_within(img, a + d2, tail.data(), tail.size()) != tail.size())
        return 0;
    std::size_t fits = 0;
    for (std::uint64_t x = (a + l.trailer + l.align - 1) / l.align * l.align; x <= b; x += l.align) {
        const unsigned char* t = tail.data() + (x - a) - l.trailer;
        const auto cb = static_cast<std::uint16_t>(load_le(t, 2));
        const std::uint64_t span = block_span(f, cb);
        const std::uint64_t bid = load_le(t + l.bid_at, l.word);
        if (cb == 0 || span > x - a || bid == 0 || block_key(bid) > s.top_bid ||
            load_le(t + 2, 2) != page_signature(x - span, bid))
            continue;
        choice c;
        if (assemble_block(cls, bid, x - span, cb, d1, x + d2, c)) {
            ++fits;
            seam = x - span + c.head;
        }
    }
    return fits;
}

// The holes between two of the store's own pieces with different shifts
// (HOLE_BLOCKS of its largest blocks at most, nothing it lists in them),
// filled where blocks it does not list say how. A block over the seam of
// the two pieces' fragments fills the hole from both, up to the seam and
// from it. Otherwise a fragment of its own may lie between them, too short
// to hold the blocks a run needs (unlisted_runs.hpp): the blocks seen are
// looked at again for runs in those holes alone, of any length, and a run
// is taken when a block over the seam on one side of it at least, or on
// both, is put together (its checksum is the evidence a short run lacks),
// and no other run in the hole is. One fill a hole at most: two that fit
// leave it as it is, and are counted.
void rebuilder::impl::join_over_holes(store& s, std::uint64_t of_class, std::uint64_t& tries) {
    const std::uint8_t cls = class_of(s.h.format);
    std::vector<std::uint8_t> ends;
    const std::vector<byte_run> runs = runs_of(s, &ends);
    std::vector<byte_run> added;
    std::vector<store_gap> holes;  // with the shifts before and after, not to be joined
    const auto take = [&](const std::vector<byte_run>& pieces) {
        for (const byte_run& r : pieces)
            if (claims.overlaps(UINT64_MAX, r.img_offset, r.len) || covered.overlaps(UINT64_MAX, r.img_offset, r.len))
                return false;
        for (const byte_run& r : pieces) {
            added.push_back(r);
            covered.add(s.pos, r.img_offset, r.len, r.file_offset);
        }
        return true;
    };
    for (std::size_t i = 1; i < runs.size(); ++i) {
        const byte_run &r1 = runs[i - 1], &r2 = runs[i];
        const std::uint64_t a = r1.file_offset + r1.len, b = r2.file_offset;
        const std::uint64_t d1 = shift(r1.img_offset, r1.file_offset), d2 = shift(r2.img_offset, r2.file_offset);
        if (b <= a || d1 == d2 || b - a > HOLE_BLOCKS * most_span(cls) || (ends[i - 1] & OWN_END) == 0 ||
            (ends[i] & OWN_START) == 0)
            continue;
        // Nothing it lists in the hole: there the index knows better.
        const auto listed = std::lower_bound(s.units.begin(), s.units.end(), a, [](const unit& u, std::uint64_t x) { return u.ib + u.span <= x; });
        if (listed != s.units.end() && listed->ib < b)
            continue;
        std::uint64_t seam = 0;
        const std::size_t fits = over_seam(s, a, b, d1, d2, seam);
        if (fits == 1 && take({{a, a + d1, seam - a}, {seam, seam + d2, b - seam}}))
            ++s.unlisted_joined;
        else if (fits == 0)
            holes.push_back({a, b, false, false, d1, d2});
    }
    if (!holes.empty()) {
        run_finder f(s.pos, s.h.format, *s.h.file_eof, holes, of_class, MOST_UNLISTED_RUNS, holds_unlisted, &s, 1);
        feed(s, f, tries);
        // For each hole, what its runs fill (the pieces), and how many do.
        std::vector<std::vector<byte_run>> fill(holes.size());
        std::vector<std::size_t> fills(holes.size(), 0);
        std::vector<std::uint32_t> blocks(holes.size(), 0);
        std::vector<std::uint8_t> seams(holes.size(), 0);
        for (const unlisted_run& r : f.runs()) {
            const auto h = static_cast<std::size_t>(
                std::upper_bound(holes.begin(), holes.end(), r.ib, [](std::uint64_t x, const store_gap& g) { return x < g.from; }) -
                holes.begin() - 1);
            const store_gap& g = holes[h];
            // At a neighbour's shift a run would have been found going on
            // from that piece, had it held the blocks that needs; with no
            // seam to check, its signatures alone are too little.
            if (r.shift == g.before || r.shift == g.after) {
                s.unlisted_short += r.blocks;
                continue;
            }
            std::uint64_t left = 0, right = 0;
            const std::size_t on_left = over_seam(s, g.from, r.ib, g.before, r.shift, left);
            const std::size_t on_right = over_seam(s, r.end, g.to, r.shift, g.after, right);
            if (on_left > 1 || on_right > 1 || on_left + on_right == 0)
                continue;
            std::vector<byte_run> pieces;
            const std::uint64_t from = on_left == 1 ? left : r.ib, to = on_right == 1 ? right : r.end;
            if (on_left == 1)
                pieces.push_back({g.from, g.from + g.before, left - g.from});
            pieces.push_back({from, from + r.shift, to - from});
            if (on_right == 1)
                pieces.push_back({right, right + g.after, g.to - right});
            fill[h] = std::move(pieces);
            blocks[h] = r.blocks;
            seams[h] = static_cast<std::uint8_t>(on_left + on_right);
            ++fills[h];
        }
        for (std::size_t h = 0; h < holes.size(); ++h) {
            if (fills[h] > 1) {
                s.unlisted_ambiguous += fills[h];
            } else if (fills[h] == 1 && take(fill[h])) {
                ++s.unlisted_runs;
                s.unlisted_blocks += blocks[h];
                s.unlisted_bytes += holes[h].to - holes[h].from;
                s.unlisted_joined += seams[h];
            }
        }
    }
    if (added.empty())
        return;
    s.unlisted.insert(s.unlisted.end(), added.begin(), added.end());
    std::sort(s.unlisted.begin(), s.unlisted.end(), [](const byte_run& a, const byte_run& b) { return a.file_offset < b.file_offset; });
}

// ---- notes -------------------------------------------------------------------

std::string rebuilder::impl::note_of(const store& s) const {
    std::string note;
    const auto say = [&](const std::string& what) { note += (note.empty() ? "" : "; ") + what; };
    if (s.pass > 1)
        say("rebuilt in pass " + number(s.pass) + " of the rebuild: the passes before it were full");
    if (pages.dropped() > 0)
        say(number(pages.dropped()) + " pages of the image were not indexed: the index of " + number(MOST_INDEXED_PAGES) +
            " pages was full");
    if (s.beyond > 0)
        say(plural(s.beyond, "block beyond", "blocks beyond") + " the first " + number(bounds.sought) +
            " pages and blocks in store order were not sought: more than one pass holds");
    if (places_full)
        say("the index of " + number(bounds.places) + " places found was full");
    if (unreadable > 0)
        say(number(unreadable) + " bytes of the image could not be read while rebuilding");
    if (assemblies_cut)
        say("blocks found in part were put together no further: the pass had tried 16 for each page and block "
            "sought");
    std::uint64_t in_part = 0, not_found = 0;
    for (const unit& u : s.units) {
        if (u.placed() || u.kind != BLOCK)
            continue;
        in_part += u.why == IN_PART;
        not_found += u.why == NOT_FOUND;
    }
    if (not_found > 0)
        say(plural(not_found, "block was", "blocks were") + " found nowhere on the image");
    if (in_part > 0)
        say(plural(in_part, "block was", "blocks were") +
            " found only in part, its trailer where the bytes before it are not its own: it lies over three or more "
            "fragments, or its first bytes fill a fragment that holds nothing else of the store");
    if (s.pos % SECTOR != 0 && (not_found > 0 || in_part > 0 || s.pages_lost > 0))
        say("its header lies at byte " + number(s.pos) + ", off a 512-byte boundary: pages are sought only at 512-byte "
            "boundaries of the image, where a file system's clusters start, so those outside the fragment of its header "
            "were not found");
    if (s.ambiguous > 0)
        say(plural(s.ambiguous, "page or block was", "pages and blocks were") +
            " found in places that fit equally with different bytes, and left out");
    if (s.uncertain > 0)
        say(plural(s.uncertain, "page or block was", "pages and blocks were") +
            " found with the same bytes in several places that its own evidence does not tell apart: taken from the "
            "first, so the byte runs there may name another copy's clusters");
    if (s.unlisted_runs > 0 || s.unlisted_joined > 0) {
        std::string what;
        if (s.unlisted_runs > 0)
            what = plural(s.unlisted_runs, "run", "runs") + " of them placed in its gaps where their trailers' offsets put them (" +
                   plural(s.unlisted_blocks, "block", "blocks") + ", " + number(s.unlisted_bytes) + " bytes)";
        if (s.unlisted_joined > 0)
            what += (what.empty() ? "" : ", and ") + number(s.unlisted_joined) + " over two of its pieces put together";
        say("blocks its index does not list (mail deleted in it, earlier versions of what it lists), counted neither in "
            "its blocks nor in its messages: " + what);
    }
    if (s.unlisted_ambiguous > 0)
        say(plural(s.unlisted_ambiguous, "run of blocks its index does not list fits", "runs of blocks its index does not list fit") +
            " where another run fits too, in its offsets or on the image, and " + (s.unlisted_ambiguous == 1 ? "was" : "were") + " left out");
    if (s.unlisted_held > 0)
        say(plural(s.unlisted_held, "run of blocks its index does not list lies", "runs of blocks its index does not list lie") +
            " where another store's bytes lie, or its own placed elsewhere, and " + (s.unlisted_held == 1 ? "was" : "were") + " left out");
    if (s.unlisted_short > 0)
        say(plural(s.unlisted_short, "block its index does not list lies", "blocks its index does not list lie") +
            " between two of its pieces, beside one at its shift, too few for their trailers alone to place, and " +
            (s.unlisted_short == 1 ? "was" : "were") + " left out");
    if (s.unlisted_cut)
        say("runs of blocks its index does not list were looked for no further: the pass had tried " + number(UNLISTED_TRIES) +
            " offsets for the blocks it saw");
    if (s.unlisted_full)
        say("runs of blocks its index does not list were looked for no further: the pass keeps " + number(MOST_UNLISTED_RUNS) +
            " runs for all its stores");
    if (seen_reach != UINT64_MAX && !s.leftover)
        say("blocks its index does not list were looked at only up to image byte " + number(seen_reach) + ": the pass keeps " +
            number(MOST_UNLISTED_SEEN) + " blocks seen");
    if (unexamined > 0 && !s.leftover)
        say(number(unexamined) + " bytes of the image were not looked at for blocks its index does not list: the checksums "
            "of what looked like their trailers would have cost more than 4 times the bytes' read");
    if (s.leftover)
        say("a leftover of the store at " + number(s.borrowed_from) + ": " + number(s.borrowed_blocks) + " of its " +
            number(s.borrowed_blocks + s.own_blocks) +
            " blocks found are found only where that store holds them, and are left out of this copy");
    else if (s.borrowed > 0)
        say(plural(s.borrowed, "page or block was", "pages and blocks were") +
            " found only where another store holds the same bytes at the same offset (most where the store at " +
            number(s.borrowed_from) + " does): counted apart");
    return note;
}

// The store's fragments: the pieces of its placed units and of the runs of
// blocks it does not list, those with the same shift near enough made one.
std::vector<byte_run> rebuilder::impl::runs_of(const store& s, std::vector<std::uint8_t>* ends) const {
    const std::uint64_t size = *s.h.file_eof;
    // The blocks not placed: a fragment is not taken to go on across one.
    std::vector<std::uint64_t> missing;
    for (const unit& u : s.units)
        if (!u.placed() && u.kind != HEADER)
            missing.push_back(u.ib);
    const auto missing_between = [&](std::uint64_t from, std::uint64_t to) {
        const auto it = std::lower_bound(missing.begin(), missing.end(), from);
        return it != missing.end() && *it < to;
    };
    std::vector<byte_run> runs;
    if (ends != nullptr)
        ends->clear();
    enum : std::uint8_t { UNLISTED = 1, BORROWED = 2 };
    std::uint8_t last_kind = 0;
    const auto add = [&](const byte_run& p, std::uint8_t kind) {
        if (p.len == 0 || p.file_offset >= size)
            return;
        const std::uint64_t len = std::min(p.len, size - p.file_offset);
        if (!runs.empty()) {
            byte_run& last = runs.back();
            const std::uint64_t last_end = last.file_offset + last.len;
            const bool same = shift(p.img_offset, p.file_offset) == shift(last.img_offset, last.file_offset);
            // Overlapping pieces: a sound store has none; the first stays.
            if (p.file_offset < last_end && (p.file_offset + len <= last_end || !same))
                return;
            // A run of blocks the index does not list is known to be the
            // store's from its first block to its last (or to the piece it
            // goes on from), and a piece found where another store holds it
            // says nothing of the bytes beside it (they may hold that
            // store's deleted mail): such pieces join others only where they
            // touch.
            const bool touch = p.file_offset <= last_end;
            const bool near = p.file_offset <= last_end + JOIN;
            const bool apart = ((kind | last_kind) & BORROWED) != 0 ? touch
                               : ((kind | last_kind) & UNLISTED) != 0 ? near
                                                                      : near || !missing_between(last_end, p.file_offset);
            if (same && apart) {
                last.len = std::max(last_end, p.file_offset + len) - last.file_offset;
                last_kind = kind;
                if (ends != nullptr)
                    ends->back() = static_cast<std::uint8_t>((ends->back() & ~OWN_END) | (kind & BORROWED ? 0 : OWN_END));
                return;
            }
        }
        runs.push_back({p.file_offset, p.img_offset, len});
        last_kind = kind;
        if (ends != nullptr)
            ends->push_back(kind & BORROWED ? 0 : OWN_START | OWN_END);
    };
    std::size_t next = 0;  // of s.unlisted, in store order
    for (const unit& u : s.units) {
        for (; next < s.unlisted.size() && s.unlisted[next].file_offset < u.ib; ++next)
            add(s.unlisted[next], UNLISTED);
        if (!u.placed())
            continue;
        const std::uint8_t kind = u.borrowed ? BORROWED : 0;
        add({u.ib, u.img, u.head != 0 ? u.head : u.span}, kind);
        add({u.ib + u.head, u.tail_img, u.head != 0 ? u.span - u.head : 0}, kind);
    }
    for (; next < s.unlisted.size(); ++next)
        add(s.unlisted[next], UNLISTED);
    return runs;
}

bool rebuilder::impl::write(std::size_t k, int fd, rebuilt_store& out) {
    store& s = stores[k];
    out = rebuilt_store{};
    out.pass = s.pass;
    if (!s.note.empty() || s.units.empty()) {
        out.note = s.note;
        return true;
    }
    const std::uint64_t size = *s.h.file_eof;
    std::vector<byte_run> runs = runs_of(s);
    unread_bytes unread;
    if (!write_runs(img, runs, size, fd, unread))
        return false;
    const store_in_file written{fd};
    out.counts = check_store(s.h, written.reader());
    out.runs = std::move(runs);
    out.ambiguous = s.ambiguous;
    out.borrowed = s.borrowed;
    out.borrowed_from = s.borrowed_from;
    out.leftover = s.leftover;
    out.note = note_of(s);
    if (unread.total > 0)
        out.note += (out.note.empty() ? "" : "; ") + number(unread.total) + " bytes of the image could not be read while writing it";
    // What its own evidence led to claims for the stores after it (not
    // what it took from the first of several copies, which may be
    // theirs), a claim for each stretch of its rooted pieces with one
    // shift, so that the claims of every store written stay as few as
    // their fragments; its units go.
    add_runs(claims, s, [&](std::size_t i) { return s.units[i].rooted; }, [](std::size_t) { return true; });
    for (const byte_run& r : s.unlisted)
        claims.add(s.pos, r.img_offset, r.len, r.file_offset);
    out.by_trailers = std::move(s.unlisted);
    s.unlisted = {};
    std::vector<unit>().swap(s.units);
    std::vector<page_index::copies>().swap(s.groups);
    return true;
}

// ---- the interface ---------------------------------------------------------

rebuilder::rebuilder(const image& img, page_index& pages, const rebuild_bounds& bounds)
    : m_(std::make_unique<impl>(img, pages, bounds)) {}
rebuilder::~rebuilder() = default;

void rebuilder::claim(std::uint64_t pos, const std::vector<byte_run>& runs) {
    for (const byte_run& r : runs)
        m_->claims.add(pos, r.img_offset, r.len, r.file_offset);
}

std::size_t rebuilder::add(std::uint64_t pos, const pst_header& h) {
    impl::store s;
    s.pos = pos;
    s.h = h;
    m_->stores.push_back(std::move(s));
    return m_->stores.size() - 1;
}

bool rebuilder::pass() { return m_->pass(); }
const std::vector<std::size_t>& rebuilder::settled() const noexcept { return m_->settled; }
bool rebuilder::write(std::size_t k, int fd, rebuilt_store& out) { return m_->write(k, fd, out); }
