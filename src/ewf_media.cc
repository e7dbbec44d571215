// The media of an EWF set. Decompression, not the scan, is what an E01
// makes the examiner wait for, so where the process may run on more than
// one CPU, threads decompress the units of media ahead of the window, each
// through a libewf handle of its own, into a fixed set of slots, and the
// window views the slots in order. With one CPU the media is read in order
// as a stream.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "ewf.hpp"
#include "out.hpp"
#include "pool.hpp"
#include "progress.hpp"
#include "source.hpp"
#include "window.hpp"

namespace {

// Media bytes a thread decompresses at a time: 32 chunks of the usual
// 32 KiB, enough that handing a unit over costs nothing beside it.
constexpr std::size_t UNIT = 1 << 20;

// Threads that decompress at the most. Each handle holds libewf's chunk
// tables for the stretch of media it passes over, up to 7 MiB and more;
// with eight, a 2 GiB set in one segment peaked at 93 MiB, and a 1.5 GiB
// set at 70 MiB, against 39 MiB with four. Nor did more pay: that set took
// 0.31 to 0.41 s with four threads, 0.44 s with six or eight.
constexpr unsigned MOST_READERS = 4;

// A thread's own handle on the set, opened when it first reads and closed
// when it ends.
struct own_handle {
    ewf_reader* r = nullptr;
    bool tried = false;
    own_handle() = default;
    own_handle(const own_handle&) = delete;
    own_handle& operator=(const own_handle&) = delete;
    ~own_handle() { ewf_close(r); }
};
thread_local own_handle mine;

}  // namespace

struct ewf_media {
    struct slot {
        std::size_t len = 0;   // media bytes in the unit
        std::size_t good = 0;  // of them, intact before the first bad chunk
        bool ok = false;       // all len intact
        bool unread = false;   // no thread could open a handle: the window reads it
    };
    ewf_reader* own = nullptr;  // the window's handle
    std::uint64_t size = 0;
    // Slot k's bytes at k * STRIDE + WSIZE, behind room for the window that
    // the view carries over from the unit before.
    static constexpr std::size_t STRIDE = WSIZE + UNIT;
    std::unique_ptr<unsigned char[]> bytes;
    std::unique_ptr<slot[]> slots;
    std::unique_ptr<unit_pool> pool;
    static constexpr std::uint64_t NONE = ~std::uint64_t{0};
    std::uint64_t held = NONE;
    unsigned held_slot = 0;
};

namespace {

// Reads unit u of the media into slot k through handle r.
void read_unit(ewf_media& m, ewf_reader* r, std::uint64_t u, unsigned k) {
    ewf_media::slot& s = m.slots[k];
    const std::uint64_t pos = u * UNIT;
    s.len = static_cast<std::size_t>(std::min<std::uint64_t>(UNIT, m.size - pos));
    s.unread = false;
    s.ok = ewf_read(r, pos, m.bytes.get() + std::size_t{k} * ewf_media::STRIDE + WSIZE, s.len, s.good);
}

// Runs on a thread ahead of the window.
void decompress_unit(void* ctx, std::uint64_t u, unsigned k) {
    auto& m = *static_cast<ewf_media*>(ctx);
    if (!mine.tried) {
        mine.tried = true;
        char ignored[8];
        mine.r = ewf_open_again(m.own, ignored, sizeof ignored);
    }
    if (mine.r == nullptr) {
        m.slots[k].unread = true;
        return;
    }
    read_unit(m, mine.r, u, k);
}

// The window's handle reads in place, with no threads ahead. The bytes
// before a chunk that fails are delivered first; the next read then fails
// at that chunk.
ssize_t read_here(ewf_media& m, std::uint64_t pos, unsigned char* dst, std::size_t n) {
    std::size_t good = 0;
    const hold_signals held;
    if (ewf_read(m.own, pos, dst, n, good))
        return static_cast<ssize_t>(n);
    if (good > 0)
        return static_cast<ssize_t>(good);
    errno = EIO;
    return -1;
}

ssize_t read_media(void* ctx, unsigned char* dst, std::size_t n) {
    const image& img = *static_cast<const image*>(ctx);
    ewf_media& m = *img.media;
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, m.size - img.got));
    return n == 0 ? 0 : read_here(m, img.got, dst, n);
}

// Waits for unit u, the one after the unit in view, which the window
// still holds. Waiting in short spells, so that a signal is acted on.
unsigned wait_for_unit(ewf_media& m, std::uint64_t u, std::uint64_t pos) {
    int k;
    while ((k = m.pool->wait(u, 100)) < 0)
        checkpoint(pos);
    const auto slot = static_cast<unsigned>(k);
    if (m.slots[slot].unread) {
        const hold_signals held;
        read_unit(m, m.own, u, slot);
    }
    return slot;
}

// Threads ahead of the window where the process may run on more than one
// CPU; a slot for each, one for the unit the window copies from, and one
// ready for it to take next.
void start_threads(ewf_media& m) {
    const unsigned cpus = cpus_allowed();
    if (cpus < 2 || m.size <= UNIT)
        return;
    const unsigned readers = std::min(cpus, MOST_READERS), nslots = readers + 2;
    m.bytes.reset(new unsigned char[std::size_t{nslots} * ewf_media::STRIDE]);
    m.slots.reset(new ewf_media::slot[nslots]);
    m.pool = std::make_unique<unit_pool>(readers, nslots, decompress_unit, &m);
    m.pool->start(0, (m.size + UNIT - 1) / UNIT);
}

}  // namespace

bool start_ewf(image& img, const char* path, std::string& why) {
    char msg[512] = "";
    ewf_reader* r = nullptr;
    {
        const hold_signals held;
        r = ewf_open(path, msg, sizeof msg);
    }
    if (r == nullptr) {
        why = msg;
        return false;
    }
    img.media = new ewf_media;
    img.media->own = r;
    img.media->size = img.size = ewf_media_size(r);
    start_threads(*img.media);
    start_stream(img, read_media, &img);
    img.how = image::kind::ewf;
    return true;
}

bool view_ewf(image& img, std::uint64_t pos) {
    ewf_media& m = *img.media;
    if (m.pool == nullptr)
        return view_stream(img, pos);
    // The window in view, if any, and the bytes after it, which all lie in
    // the unit in view: carried over in front of the next unit's bytes.
    const std::size_t keep = pos > 0 ? vend - woff : 0;
    if (m.held != ewf_media::NONE) {
        const ewf_media::slot& s = m.slots[m.held_slot];
        if (!s.ok)  // the bytes before the bad chunk are scanned
            fail_read(img.path, m.held * UNIT + s.good);
    }
    const std::uint64_t u = m.held == ewf_media::NONE ? 0 : m.held + 1;
    if (u * UNIT >= m.size)
        return false;
    const unsigned k = wait_for_unit(m, u, pos);
    unsigned char* const at = m.bytes.get() + std::size_t{k} * ewf_media::STRIDE + WSIZE;
    std::memcpy(at - keep, view + woff, keep);
    // Only now is the unit in view done with, and its slot free to take more.
    if (m.held != ewf_media::NONE)
        m.pool->release(m.held);
    m.held = u;
    m.held_slot = k;
    const ewf_media::slot& s = m.slots[k];
    view = at - keep;
    vend = keep + (s.ok ? s.len : s.good);
    woff = pos > 0 ? 1 : 0;
    if (vend - woff < WSIZE) {
        if (!s.ok)
            fail_read(img.path, u * UNIT + s.good);
        woff = 0;
        return false;
    }
    offset = pos;
    return true;
}

void close_ewf(image& img) {
    if (img.media == nullptr)
        return;
    img.media->pool.reset();  // joins the threads, which close their handles
    const hold_signals held;
    ewf_close(img.media->own);
    delete img.media;
    img.media = nullptr;
}
