#include "driver/pipeline.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "carve/carve.hpp"
#include "driver/compressed.hpp"
#include "evidence/image.hpp"
#include "filesystems/files.hpp"
#include "io/out.hpp"
#include "io/pool.hpp"
#include "io/progress.hpp"
#include "report/hit.hpp"
#include "report/report.hpp"
#include "scan/scan.hpp"
#include "scan/window.hpp"
#include "stores/pst_format.hpp"
#include "stores/rebuild.hpp"
#include "stores/verify.hpp"

namespace {

// Bytes a block holds after its last position: the rest of that
// position's window; where hits are checked, the rest of a Unicode header,
// which is longer than a window.
constexpr std::size_t TAIL = WSIZE - 1;
constexpr std::size_t CHECKED_TAIL = UNICODE_HEADER_SIZE - 1;

// Checked hits a block keeps for the carver; a block with more has the
// rest of its positions tested by the writer, as a block with too many
// lines does.
constexpr std::size_t CHECKED = 256;

// Room for a block's lines. A header every 100 bytes of a 256 KiB block
// takes some 30 KiB of lines; a block denser than this has the rest of its
// positions tested by the writer (see finish_here).
constexpr std::size_t LINES = 64 * 1024;

// Slots for each thread ahead of the writer: enough that a thread rarely
// finds none free and sleeps. On a page-cached 1 GiB image with 8 threads
// and 256 KiB blocks, medians of 20: 2 slots a thread 31 ms, 3 29 ms, 4
// 25 ms (the 8-thread block-read probe: 25 ms), 6 28 ms.
constexpr unsigned SLOTS_PER_THREAD = 4;
constexpr unsigned CARVING_SLOTS_PER_THREAD = 2;

// Slots at least where the digests read the blocks, with threads ahead or
// without: the writer holds back a block until they have hashed it, and
// with a single slot it would read the next one only then, on a pipe the
// digests' time added to the reads' instead of overlapping them.
constexpr unsigned DIGEST_SLOTS = 4;

// A block's checked hits, in order: what the carver starts from.
struct checked_hits {
    hit_checks* items = nullptr;
    std::size_t cap = 0;
    std::size_t count = 0;
};

// Memory aligned to cache lines.
struct aligned_bytes {
    unsigned char* p = nullptr;
    std::size_t size = 0;
    void reset(std::size_t n) {
        std::free(p);
        p = static_cast<unsigned char*>(std::aligned_alloc(64, (n + 63) / 64 * 64));
        if (p == nullptr)
            throw std::bad_alloc();
        size = n;
    }
    void release() {
        std::free(p);
        p = nullptr;
        size = 0;
    }
    aligned_bytes() = default;
    aligned_bytes(const aligned_bytes&) = delete;
    aligned_bytes& operator=(const aligned_bytes&) = delete;
    ~aligned_bytes() { std::free(p); }
};

// Image bytes [from, to) that could not be read, and errno's why.
struct stretch {
    std::uint64_t from = 0, to = 0;
    int err = 0;
};

struct slot {
    // The block, and the tail after it, where the writer may take them
    // from: read into a buffer of the thread's own, the writer's when it
    // reads the block itself, or, for the carver, into kept; nullptr when
    // the writer must read the block again (see finish_here).
    const unsigned char* bytes = nullptr;
    unsigned char* kept = nullptr;
    std::uint64_t start = 0;         // image position of bytes[0]
    std::size_t len = 0;             // bytes read
    std::size_t npos = 0;            // positions [start, start + npos) are this block's
    std::size_t tested = 0;          // of them, tested by the thread that read it
    std::uint64_t bad_index = IN_BOUNDS;  // where a window read fell out of bounds
    bool last = false;               // no block follows
    bool failed = false;             // a read failed at fail_at
    std::uint64_t fail_at = 0;
    char text[LINES];
    lines out;
    std::unique_ptr<hit_checks[]> checked_memory;  // when carving
    checked_hits checked;
    // When carving a source that a rebuild can read again: the B-tree
    // pages that start in the block (rebuild.hpp).
    std::unique_ptr<page_seen[]> pages;
    std::size_t npages = 0;
    // The stretches skipped while reading the block (--keep-going), in
    // order: from the block's first byte on, each merged with any it
    // touches; the last may reach past the bytes read.
    std::unique_ptr<stretch[]> skipped;
    std::size_t nskipped = 0;
    // Offline stores' headers among the positions tested, where they are
    // counted rather than reported (pipeline::count_offline).
    std::uint64_t offline = 0;
};

struct pipeline {
    image& img;
    scan_range range;
    hit_options how;
    // Where hits are checked (--details, --carve, see write_checked): each
    // hit's line is its details with --details, its position otherwise.
    bool details = false;
    const file_map* files = nullptr;  // locates each checked hit (--files)
    compressed_scan* compressed = nullptr;  // the compressed files' stores, at their turn (--files)
    // Offline stores are tested for as headers but counted, not reported:
    // an extension runs without --ost (scan_job::count_offline).
    bool count_offline = false;
    std::uint64_t offline_seen = 0;  // the writer's count, blocks in order
    carver* carve = nullptr;
    bool keep_going = false;
    media_digest* digest = nullptr;
    // The units whose slots the writer holds back until the digests have
    // hashed their bytes, from held_from to the one it wrote last, each
    // with the count of updates that must be hashed first (indexed by unit
    // modulo nslots); at most most_held of them.
    std::unique_ptr<std::uint64_t[]> hash_count;
    std::uint64_t updates = 0;  // handed to the digests so far
    std::uint64_t held_from = 0;
    unsigned most_held = 0;
    std::size_t tail = TAIL;
    std::size_t block = 0;
    unsigned nslots = 1;
    aligned_bytes memory;  // the slots' blocks, for the writer
    std::unique_ptr<slot[]> slots;
    std::unique_ptr<unit_pool> pool;

    // A source read by position: positions [range.first, pos_end) in
    // `units` blocks.
    std::uint64_t pos_end = 0;
    std::uint64_t units = 0;

    // A stream, which the writer reads and tests itself: the bytes carried
    // over from the block before, and where the stream stands.
    unsigned char carry[CHECKED_TAIL];
    std::size_t carry_len = 0;
    std::uint64_t next_pos = 0;  // image position of carry[0]
    bool ended = false;
    bool range_stop = false;  // it ended where the range's last header does, not by its own end

    // The writer's account of the skipped stretches: the one that may
    // still grow, not said yet, and where those said end.
    stretch pending;
    bool has_pending = false;
    std::uint64_t said_to = 0;
    bool skipped = false;

    explicit pipeline(image& i) : img(i) {}
    // The digests read the slots' memory, which goes with the pipeline;
    // every way out before their finish ends the process.
    ~pipeline() {
        if (digest != nullptr)
            digest->wait_hashed(updates);
    }
    pipeline(const pipeline&) = delete;
    pipeline& operator=(const pipeline&) = delete;
};

// ---------------------------------------------------------------------------
// Reading a block.

// Notes that image bytes [from, to) of block s could not be read.
void note_skipped(slot& s, std::uint64_t from, std::uint64_t to, int err) {
    if (s.nskipped > 0 && s.skipped[s.nskipped - 1].to >= from) {
        s.skipped[s.nskipped - 1].to = std::max(s.skipped[s.nskipped - 1].to, to);
        return;
    }
    s.skipped[s.nskipped++] = stretch{from, to, err};
}

// Reads the first n bytes of block s into to; with --keep-going, past each
// unit that cannot be read, which is noted and left as zeros. Returns n,
// or how many bytes are in hand where a failure stopped it: any read
// failure without --keep-going, and with it a file cut short, which has
// nothing more to go on to.
std::size_t read_around(const pipeline& p, slot& s, unsigned char* to, std::size_t n) {
    std::size_t at = 0;
    while (at < n) {
        at += p.img.read_at(p.img, s.start + at, to + at, n - at);
        if (at == n || !p.keep_going || p.img.unit_end == nullptr || errno == 0)
            break;
        const int err = errno;
        const std::uint64_t bad = s.start + at;
        const std::uint64_t end = std::max(p.img.unit_end(p.img, bad), bad + 1);
        const auto resume = static_cast<std::size_t>(std::min<std::uint64_t>(end - s.start, n));
        std::memset(to + at, 0, resume - at);
        note_skipped(s, bad, end, err);
        at = resume;
    }
    return at;
}

// Block u of a source read by position, into to.
void read_block_at(pipeline& p, std::uint64_t u, slot& s, unsigned char* to) {
    s.start = p.range.first + u * p.block;
    const std::uint64_t end = std::min(s.start + p.block, p.pos_end);
    s.npos = static_cast<std::size_t>(end - s.start);
    // The windows' bytes; then, where hits are checked, the rest of the
    // last positions' headers, whose failure fails nothing here: the next
    // block reads those bytes again as its own, and past the range's last
    // window a plain scan would not have read them at all.
    const auto need = static_cast<std::size_t>(std::min(end + TAIL, p.img.size) - s.start);
    const auto want = static_cast<std::size_t>(std::min(end + p.tail, p.img.size) - s.start);
    s.nskipped = 0;
    s.len = read_around(p, s, to, need);
    if (s.len == need && want > need)
        s.len += p.img.read_at(p.img, s.start + need, to + need, want - need);
    s.failed = s.len < need;
    s.last = s.failed || u + 1 == p.units;
    if (s.failed) {
        s.fail_at = s.start + s.len;
        // Only the windows that lie wholly before the failure were read.
        s.npos = s.len > TAIL ? std::min(s.npos, s.len - TAIL) : 0;
    }
}

// The stream has ended, or failed (a read returned an error): s is its
// last block.
void stream_ended(pipeline& p, slot& s, bool failed) {
    p.ended = true;
    s.last = true;
    s.failed = failed;
    s.fail_at = s.start + s.len;
}

// Reads and drops the stream's bytes before the range's first position;
// false when it ended or failed first.
bool skip_to_range(pipeline& p, slot& s, unsigned char* to) {
    const std::size_t room = p.block + p.tail;
    while (p.next_pos < p.range.first) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(room, p.range.first - p.next_pos));
        const ssize_t r = p.img.read_next(p.img, to, n);
        if (r > 0) {
            p.next_pos += static_cast<std::uint64_t>(r);
        } else if (r < 0 && errno == EINTR) {
            checkpoint_here(p.next_pos);
        } else {
            s.start = p.next_pos;
            s.len = 0;
            stream_ended(p, s, r < 0);
            return false;
        }
    }
    return true;
}

// The next block of a stream: the bytes carried over from the block
// before, then what one read takes, or more until at least one window is
// whole; or the stream ends or fails. A stream that pauses so has its hits
// out at once, not when more comes.
void read_block_next(pipeline& p, slot& s, unsigned char* to) {
    s.nskipped = 0;
    s.start = p.next_pos;
    s.len = 0;
    s.last = s.failed = false;
    if (p.ended) {
        s.npos = 0;
        s.last = true;
    } else if (p.next_pos >= p.range.first || skip_to_range(p, s, to)) {
        s.start = p.next_pos;
        std::memcpy(to, p.carry, p.carry_len);
        s.len = p.carry_len;
        // The range's last window ends here.
        const std::uint64_t stop = p.range.end > UINT64_MAX - p.tail ? UINT64_MAX : p.range.end + p.tail;
        const std::size_t room = p.block + p.tail;
        while (s.len < room) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(room - s.len, stop - s.start - s.len));
            if (n == 0) {
                stream_ended(p, s, false);
                p.range_stop = true;
                break;
            }
            const ssize_t r = p.img.read_next(p.img, to + s.len, n);
            if (r > 0) {
                // One read a block, taking what has arrived: more reads to
                // fill the block, and polls to see whether more had come,
                // doubled the system calls through `cat |` and cost a
                // third more time.
                s.len += static_cast<std::size_t>(r);
                if (s.len > p.tail)
                    break;
            } else if (r < 0 && errno == EINTR) {
                checkpoint_here(s.start + s.len);
            } else {
                stream_ended(p, s, r < 0);
                break;
            }
        }
        // A block that goes on holds back the positions whose windows (and
        // headers, where hits are checked) it has not whole yet; at the
        // end, every window that is whole is tested.
        const std::size_t held = p.ended ? TAIL : p.tail;
        s.npos = s.len > held ? s.len - held : 0;
        // The rest of the last header, read past the range, is no position of it.
        if (p.range.end - s.start < s.npos)
            s.npos = static_cast<std::size_t>(p.range.end - s.start);
        if (!p.ended) {
            p.carry_len = s.len - s.npos;
            std::memcpy(p.carry, to + s.npos, p.carry_len);
            p.next_pos = s.start + s.npos;
        }
    }
}

// The thread's own block, which stays in its core's cache from one block
// to the next. Reading into the block of a slot instead, which another
// core read into last, sent every block out to memory and back: a page-
// cached 1 GiB image took 34 ms on 8 threads, against 25 ms for the same
// reads into blocks of each thread's own.
unsigned char* thread_block(std::size_t size) {
    thread_local aligned_bytes mine;
    if (mine.size < size)
        mine.reset(size);
    return mine.p;
}

// What write_checked is given for a block: the pipeline, and where the
// block's checked hits go (none when only --details wants them).
struct checking {
    const pipeline& p;
    checked_hits* checked;
    std::uint64_t& offline;
};

// The scan's write_hit where hits are checked: checks the hit at index c,
// locates it (--files) and writes its line, and keeps its checks where
// they are kept; false, writing neither, when either has no room.
bool write_checked(void* ctx, const block_view& b, std::size_t c, lines& out) {
    const auto& [p, checked, offline] = *static_cast<const checking*>(ctx);
    // Counted, and no hit: neither checked, nor written, nor carved.
    if (p.count_offline && offline_header(b.bytes + c)) {
        ++offline;
        return true;
    }
    if (checked != nullptr && checked->count == checked->cap)
        return false;
    hit_checks hit = check_hit(p.img, b.start + c, b.bytes + c, b.len - c,
                               p.count_offline ? store_kinds::pst : p.how.kinds);
    if (p.files != nullptr)
        hit.place = p.files->locate(hit.position, hit.header.file_eof.value_or(0));
    if (!(p.details ? put_details(out, hit) : put_position(out, hit.position)))
        return false;
    if (checked != nullptr)
        checked->items[checked->count++] = hit;
    return true;
}

// Tests block s's positions from index `from` on, with its bytes at b,
// into out and checked; the positions whose windows overlap a skipped
// stretch are not tested, and those before one see only the bytes before
// it (a header it cuts is unverified); offline stores counted rather than
// reported add to s.offline. Returns the index of the first position left
// untested (see scan_block), npos when none is.
std::size_t scan_around(const pipeline& p, slot& s, const unsigned char* b, std::size_t from, lines& out,
                        checked_hits* checked) {
    std::size_t k = 0;
    while (from < s.npos) {
        while (k < s.nskipped && s.skipped[k].to - s.start <= from)
            ++k;
        std::size_t upto = s.npos, len = s.len;
        if (k < s.nskipped) {
            const auto bad = static_cast<std::size_t>(s.skipped[k].from - s.start);
            const std::size_t first_overlap = bad > TAIL ? bad - TAIL : 0;
            if (from >= first_overlap) {
                from = static_cast<std::size_t>(std::min<std::uint64_t>(s.skipped[k].to - s.start, s.npos));
                continue;
            }
            upto = std::min(upto, first_overlap);
            len = bad;
        }
        checking ctx{p, checked, s.offline};
        const std::size_t done = scan_block({b, s.start, upto, len}, from, out, p.how, &ctx);
        if (done < upto)
            return done;
        from = upto;
    }
    return s.npos;
}

// Whether the writer needs every block's bytes: to carve or to hash them.
bool writer_takes_bytes(const pipeline& p) { return p.carve != nullptr || p.digest != nullptr; }

// Runs on a thread ahead of the writer, or on the writer when there is
// none: reads block u and tests its positions, into slot k.
void work(void* ctx, std::uint64_t u, unsigned k) {
    auto& p = *static_cast<pipeline*>(ctx);
    slot& s = p.slots[k];
    // The carver and the digest read every block's bytes after this thread
    // is done with them: those are read straight into the slot, where a
    // copy would cost as much as the read.
    unsigned char* const to = writer_takes_bytes(p) ? s.kept : thread_block(p.block + p.tail);
    if (p.img.positional)
        read_block_at(p, u, s, to);
    else
        read_block_next(p, s, to);
    s.out.clear();
    s.checked.count = 0;
    s.offline = 0;
    s.tested = scan_around(p, s, to, 0, s.out, p.carve != nullptr ? &s.checked : nullptr);
    s.bad_index = out_of_bounds_at;
    if (s.pages)
        s.npages = find_pages(to, s.start, s.npos, s.len, s.pages.get(), p.how.kinds);
    // The writer tests what the lines had no room for, and carves from the
    // bytes; a thread ahead's own buffer takes its next block, and keeping
    // a copy of every block too dense for its lines made a scan of a header
    // every 12 bytes peak at 18 MiB.
    s.bytes = to == s.kept || p.pool->workers() == 0 ? to : nullptr;
}

// ---------------------------------------------------------------------------
// Writing the blocks, in order.

// Hands the carver a block's hits and bytes in the order they lie: the
// bytes before each hit, then the hit. A carve that ends before the next
// hit is then closed before that hit opens its own: handed all a block's
// hits first, 7,000 small stores back to back counted as open at once,
// and all but a thousand were refused.
struct carving {
    const pipeline& p;
    const slot& s;
    std::uint64_t at;  // the image position of the next byte to hand over

    void hits(const hit_checks* h, std::size_t n);
    void bytes_to(std::uint64_t end);
    void hand_to(std::uint64_t end);
};

void carving::hits(const hit_checks* h, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        bytes_to(h[i].position);
        p.carve->take_hits(h + i, 1);
    }
}

// The bytes up to end, the carves told of each skipped stretch among
// them as its zeros reach them.
void carving::bytes_to(std::uint64_t end) {
    for (std::size_t k = 0; k < s.nskipped; ++k) {
        const std::uint64_t from = std::max(s.skipped[k].from, at), to = std::min(s.skipped[k].to, end);
        if (from < to) {
            hand_to(from);
            p.carve->take_unread(from, to - from);
        }
    }
    hand_to(end);
}

void carving::hand_to(std::uint64_t end) {
    if (end > at) {
        p.carve->take_bytes(s.bytes + (at - s.start), at, static_cast<std::size_t>(end - at));
        at = end;
    }
}

// Reads block s's s.len bytes again into to, around the stretches its
// first reading skipped; how many arrived before a read failed.
std::size_t read_again(const pipeline& p, const slot& s, unsigned char* to) {
    std::size_t at = 0;
    for (std::size_t k = 0; k <= s.nskipped && at < s.len; ++k) {
        const std::size_t good_end =
            k < s.nskipped ? static_cast<std::size_t>(std::min<std::uint64_t>(s.skipped[k].from - s.start, s.len)) : s.len;
        if (good_end > at) {
            const std::size_t got = p.img.read_at(p.img, s.start + at, to + at, good_end - at);
            if (got < good_end - at)
                return at + got;
        }
        if (k < s.nskipped) {
            at = static_cast<std::size_t>(std::min<std::uint64_t>(s.skipped[k].to - s.start, s.len));
            std::memset(to + good_end, 0, at - good_end);
        }
    }
    return s.len;
}

// The position a line of hits starts with.
std::uint64_t line_position(const char* p) {
    std::uint64_t v = 0;
    for (; *p >= '0' && *p <= '9'; ++p)
        v = v * 10 + static_cast<std::uint64_t>(*p - '0');
    return v;
}

// Queues lines of hits, with the hits of each compressed file whose first
// run lies before a line's position ahead of that line: a header on the
// image at a file's first run comes before the stores read from the file.
// reached is where the scan stands.
void write_lines(const pipeline& p, const char* text, std::size_t len, std::uint64_t count, std::uint64_t reached) {
    const std::string_view all(text, len);
    // The last line's position: before it, none of the files is due.
    const std::size_t last = len > 1 ? all.rfind('\n', len - 2) : std::string_view::npos;
    if (p.compressed == nullptr || count == 0 ||
        p.compressed->next() >= line_position(text + (last == std::string_view::npos ? 0 : last + 1))) {
        out_lines(text, len, count);
        return;
    }
    std::size_t from = 0, lines_from = 0;
    for (std::size_t at = 0; at < len; at = all.find('\n', at) + 1) {
        const std::uint64_t pos = line_position(text + at);
        if (p.compressed->next() < pos) {
            out_lines(text + from, at - from, lines_from);
            p.compressed->read_before(pos, reached);
            from = at;
            lines_from = 0;
        }
        ++lines_from;
    }
    out_lines(text + from, len - from, lines_from);
}

// Tests the positions of a block that its thread left untested, its lines
// or its checked hits being full, and queues their lines and hits. The
// block's bytes are read again where its thread did not leave them: they
// were read a moment ago, and lie in the page cache. Should the image have
// changed since (a file cut short), the block fails where that read did.
void finish_here(const pipeline& p, slot& s, carving& carve) {
    static char text[LINES];
    static hit_checks checked_memory[CHECKED];
    lines more{text, sizeof text};
    checked_hits checked{checked_memory, CHECKED};
    if (s.bytes == nullptr) {
        unsigned char* const to = thread_block(p.block + p.tail);
        const std::size_t got = read_again(p, s, to);
        if (got < s.len) {
            s.failed = s.last = true;
            s.fail_at = s.start + got;
            s.len = got;
            s.npos = std::max(s.tested, std::min(s.npos, got > TAIL ? got - TAIL : 0));
        }
        s.bytes = to;
    }
    for (std::size_t from = s.tested; from < s.npos;) {
        more.clear();
        checked.count = 0;
        from = scan_around(p, s, s.bytes, from, more, p.carve != nullptr ? &checked : nullptr);
        write_lines(p, more.text, more.len, more.count, s.start);
        if (p.carve != nullptr)
            carve.hits(checked.items, checked.count);
        if (out_of_bounds_at != IN_BOUNDS)
            die(2, "Error: Out of bounds\n");
    }
}

// Writes "Skipped bytes A-B of PATH: WHY" for the stretch the writer holds.
void say_pending(pipeline& p) {
    if (!p.has_pending)
        return;
    p.has_pending = false;
    p.said_to = p.pending.to;
    progress_erase();
    std::fprintf(stderr, "Skipped bytes %llu-%llu of %s: %s\n", static_cast<unsigned long long>(p.pending.from),
                 static_cast<unsigned long long>(p.pending.to), p.img.path, unreadable_reason(p.pending.err));
}

// Takes the stretches block s skipped into the writer's account, merged
// with the one before where they touch, and says each that has ended: the
// block read on past it, or the scan ends. Blocks overlap by their windows'
// bytes, so a stretch found again by the next block is said once.
void say_skipped(pipeline& p, const slot& s) {
    for (std::size_t k = 0; k < s.nskipped; ++k) {
        stretch t = s.skipped[k];
        if (t.to <= p.said_to)
            continue;
        t.from = std::max(t.from, p.said_to);
        p.skipped = true;
        if (p.has_pending && t.from <= p.pending.to) {
            p.pending.to = std::max(p.pending.to, t.to);
            continue;
        }
        say_pending(p);
        p.pending = t;
        p.has_pending = true;
    }
    if (p.has_pending && (s.last || p.pending.to < s.start + s.len))
        say_pending(p);
}

// Feeds the digest block s's own bytes: those of its positions, and for
// the last, those after them up to the end of its last window.
void hash_block(pipeline& p, const slot& s) {
    std::uint64_t end = s.start + s.npos;
    if (s.last) {
        const std::uint64_t windows_end = p.range.end > UINT64_MAX - TAIL ? UINT64_MAX : p.range.end + TAIL;
        end = std::max(end, std::min(s.start + s.len, windows_end));
    }
    p.updates = p.digest->update(s.start, s.bytes, static_cast<std::size_t>(end - s.start));
}

// Hands a block's hits to standard output and its bytes to the carver,
// and fails as its reading did. windows_end is where the windows of the
// positions tested so far end, 0 before any was.
void write_block(pipeline& p, slot& s, std::uint64_t& windows_end) {
    const std::uint64_t offline_before = p.offline_seen;
    write_lines(p, s.out.text, s.out.len, s.out.count, s.start);
    carving carve{p, s, s.start};
    if (p.carve != nullptr) {
        p.carve->take_pages(s.pages.get(), s.npages);
        carve.hits(s.checked.items, s.checked.count);
    }
    if (s.bad_index != IN_BOUNDS)
        die(2, "Error: Out of bounds\n");
    if (s.tested < s.npos)
        finish_here(p, s, carve);
    // The compressed files whose first run lies in the block, after its
    // lines; after the last block, those up to the range's end.
    if (p.compressed != nullptr)
        p.compressed->read_before(s.last && !s.failed ? std::min(p.range.end, p.img.size) : s.start + s.npos, s.start);
    // A file system that could not be read, once a hit lies in it.
    if (p.files != nullptr)
        if (const std::string unread = p.files->take_unread_messages(); !unread.empty()) {
            progress_erase();
            std::fputs(unread.c_str(), stderr);
        }
    // Offline stores counted in the block's positions and in the
    // compressed files read with them.
    p.offline_seen += s.offline;
    if (p.offline_seen != offline_before && p.carve != nullptr)
        p.carve->count_offline(p.offline_seen);
    // A block's own bytes are those of its positions; the last has the
    // bytes after them too, up to where the reading ended.
    if (p.carve != nullptr)
        carve.bytes_to(s.start + (s.last ? s.len : s.npos));
    if (p.digest != nullptr && !s.failed)
        hash_block(p, s);
    if (!out_flush()) {
        abandon_carving(run_end::write_failed);
        _exit(1);
    }
    out_check_reader();
    checkpoint(s.start + s.npos);
    if (s.npos > 0)
        windows_end = s.start + s.npos + TAIL;
    say_skipped(p, s);
    if (s.failed) {
        if (p.carve != nullptr)
            p.carve->finish(carve_end::read_failed, run_end::read_failed);
        // Every hit whose window lies before the byte named was written,
        // and no other: a file cut short behind what threads ahead had read
        // fails at its new end, but the windows before the block that found
        // it were read whole, and are reported.
        fail_read(p.img.path, std::max(s.fail_at, windows_end));
    }
}

// How the carves still open when the scan ends were cut short: by the end
// of the image, or by the end of the range before it.
carve_end cut_at_end(const pipeline& p, const slot& s) {
    // A stream's own end is known once it comes; reading on past the
    // range's last header to learn whether the image ends there too would
    // read further than --range promises.
    const bool range_first = p.img.positional ? s.start + s.len < p.img.size : p.range_stop;
    return range_first ? carve_end::range_ended : carve_end::image_ended;
}

// Slots, and the threads ahead of the writer: as many as the process may
// use CPUs, up to what pays for the source.
void set_up(pipeline& p) {
    unsigned threads = 0;
    if (const unsigned cpus = cpus_allowed(); cpus > 1)
        threads = std::min(cpus, p.img.most_threads);
    if (p.img.positional && p.units < 2)
        threads = 0;
    // The carver and the digest take each block's bytes from its slot:
    // fewer slots keep their memory under 16 MiB, where their own work
    // bounds the scan anyway.
    const unsigned per_thread = writer_takes_bytes(p) ? CARVING_SLOTS_PER_THREAD : SLOTS_PER_THREAD;
    p.nslots = threads == 0 ? 1 : per_thread * threads;
    if (p.digest != nullptr) {
        p.nslots = std::max(p.nslots, DIGEST_SLOTS);
        // Half the slots, so that the threads ahead still have free ones
        // to read into (and are woken for them, see pool.cc); the digests
        // have the rest of what they hold queued while the writer takes
        // the next block.
        p.most_held = p.nslots / 2;
        p.hash_count.reset(new std::uint64_t[p.nslots]);
    }
    const std::size_t stride = (p.block + p.tail + 63) / 64 * 64;
    if (writer_takes_bytes(p))
        p.memory.reset(stride * p.nslots);
    // Each skipped stretch of a block ends at a unit's end, and the next
    // starts past a byte that was read: a block holds at most one for each
    // unit it reaches into, and one more.
    const std::size_t most_skipped = p.keep_going && p.img.unit > 0 ? (p.block + p.tail) / p.img.unit + 2 : 0;
    p.slots.reset(new slot[p.nslots]);
    for (unsigned k = 0; k < p.nslots; ++k) {
        slot& s = p.slots[k];
        s.out = lines{s.text, sizeof s.text};
        if (most_skipped > 0)
            s.skipped.reset(new stretch[most_skipped]);
        if (writer_takes_bytes(p))
            s.kept = p.memory.p + stride * k;
        if (p.carve != nullptr) {
            s.checked_memory.reset(new hit_checks[CHECKED]);
            s.checked = checked_hits{s.checked_memory.get(), CHECKED};
            if (p.img.positional)
                s.pages.reset(new page_seen[pages_in(p.block)]);
        }
    }
    p.pool = std::make_unique<unit_pool>(threads, p.nslots, work, &p);
}

// The writer is done with unit u. Without digests its slot goes back at
// once; with them, once they have hashed its bytes and those of every unit
// before it. The writer waits for them only when it holds back most_held
// units: it may not ask for a unit whose slot it holds.
void release(pipeline& p, std::uint64_t u) {
    if (p.digest == nullptr) {
        p.pool->release(u);
        return;
    }
    p.hash_count[u % p.nslots] = p.updates;
    for (std::uint64_t hashed = p.digest->hashed(); p.held_from <= u; p.pool->release(p.held_from++)) {
        const std::uint64_t need = p.hash_count[p.held_from % p.nslots];
        if (hashed >= need)
            continue;
        if (u + 1 - p.held_from <= p.most_held)
            break;
        p.digest->wait_hashed(need);
        hashed = p.digest->hashed();
    }
}

}  // namespace

// The digests of the bytes scanned, given to the carver's report too.
media_digest::result finish_digest(const pipeline& p) {
    media_digest::result r = p.digest->finish(p.range.first);
    if (p.carve != nullptr)
        p.carve->take_source_digests({r.from, r.to, r.md5, r.sha1});
    return r;
}

// An image read by position that holds no whole window from the range's
// first position on, as EWF media shorter than a window: its bytes there
// (fewer than a window's) are read for the digest alone, which must cover
// the media to be compared with the hash the set stores.
void hash_short_image(const pipeline& p) {
    if (p.range.first >= p.img.size || p.range.first >= p.range.end)
        return;
    unsigned char bytes[WSIZE];
    const std::uint64_t end = std::min(p.img.size, p.range.end > UINT64_MAX - TAIL ? UINT64_MAX : p.range.end + TAIL);
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(end - p.range.first, sizeof bytes));
    const std::size_t got = p.img.read_at(p.img, p.range.first, bytes, n);
    if (got < n)
        fail_read(p.img.path, p.range.first + got);
    p.digest->update(p.range.first, bytes, n);
}

scan_result scan_image(image& img, const scan_job& job) {
    const scan_range& range = job.range;
    pipeline p(img);
    p.range = range;
    p.carve = job.carve;
    p.keep_going = job.keep_going;
    p.digest = job.digest;
    scan_result result;
    if (job.details || job.carve != nullptr) {
        p.details = job.details;
        p.files = job.files;
        p.how.write_hit = write_checked;
        p.tail = CHECKED_TAIL;
    }
    p.how.kinds = job.kinds;
    if (job.count_offline && (job.details || job.carve != nullptr) && job.kinds == store_kinds::pst) {
        p.count_offline = true;
        p.how.kinds = store_kinds::pst_and_ost;
        if (p.carve != nullptr)
            p.carve->count_offline(0);
    }
    p.block = img.block;
    std::unique_ptr<compressed_scan> compressed;
    if (p.files != nullptr && p.files->compressed_files() > 0) {
        compressed = std::make_unique<compressed_scan>(*p.files, range, p.details, job.kinds,
                                                       p.count_offline ? &p.offline_seen : nullptr, p.carve);
        p.compressed = compressed.get();
    }
    std::uint64_t count = UINT64_MAX;
    if (img.positional) {
        p.pos_end = img.size > TAIL ? std::min(range.end, img.size - TAIL) : 0;
        p.units = range.first < p.pos_end ? (p.pos_end - range.first + p.block - 1) / p.block : 0;
        count = p.units;
    }
    // Nothing to test: no block is read, and no carve begins.
    if (range.first >= range.end || count == 0) {
        if (p.compressed != nullptr) {
            p.compressed->read_before(std::min(range.end, img.size), range.first);
            result.offline_seen = p.offline_seen;
            if (p.offline_seen > 0 && p.carve != nullptr)
                p.carve->count_offline(p.offline_seen);
        }
        if (p.digest != nullptr) {
            if (img.positional)
                hash_short_image(p);
            result.digests = finish_digest(p);
        }
        // Read whole: its last file, open still, goes before the carver
        // lets the file map go (carve.hpp).
        p.compressed = nullptr;
        compressed.reset();
        if (p.carve != nullptr)
            p.carve->finish(carve_end::image_ended, run_end::finished);
        return result;
    }
    set_up(p);
    p.pool->start(0, count);
    std::uint64_t reached = range.first, windows_end = 0;
    for (std::uint64_t u = 0;; ++u) {
        int k;
        // Waiting in short spells, so that a signal is acted on.
        while ((k = p.pool->wait(u, 100)) < 0) {
            checkpoint(reached);
            out_check_reader();
        }
        slot& s = p.slots[static_cast<unsigned>(k)];
        write_block(p, s, windows_end);
        reached = s.start + s.npos;
        const bool last = s.last;
        if (last && p.digest != nullptr)
            result.digests = finish_digest(p);
        const carve_end cut = last ? cut_at_end(p, s) : carve_end::complete;
        release(p, u);
        if (!last)
            continue;
        // The scan's slots and threads go before the carver finishes: the
        // rebuild's pass, the copies and the search for deleted mail use
        // buffers of their own, to which the idle scan's would add (8 MiB
        // of a carving scan's 16 slots and 8 threads' blocks: the peak of
        // the examiner's run on a Windows-like disk, bench/windows.sh).
        p.pool->stop();
        p.pool.reset();
        p.slots.reset();
        p.memory.release();
        // The compressed files are read by now (write_block, the last
        // block): the last, open still, goes before the carver lets the
        // file map go.
        p.compressed = nullptr;
        compressed.reset();
        if (p.carve != nullptr)
            p.carve->finish(cut, run_end::finished);
        break;
    }
    result.skipped = p.skipped;
    result.offline_seen = p.offline_seen;
    return result;
}
