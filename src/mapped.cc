// Regular files, block devices and split raw sets: mapped, a piece at a
// time, and viewed a stretch at a time. Where the process may run on more
// than one CPU, threads run the prefilter over the stretches ahead of the
// window and hand over each stretch's candidates; the window then only
// moves from candidate to candidate.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "out.hpp"
#include "pool.hpp"
#include "progress.hpp"
#include "pst.hpp"
#include "source.hpp"
#include "window.hpp"

namespace {

// How far ahead of the scan the disk is asked to read, when no threads
// work ahead. Readahead driven by page faults alone often stalled a cold
// 2 GiB scan: its median over 6 runs was 2.3 s without the requests, 0.76 s
// with them (ripgrep: 1.4 s). But pages read on request land in the page
// cache as 4 KiB folios, where faults and reads make 2 MiB ones, and every
// later scan of a cache so filled ran 1.4 to 1.9 times slower. Threads that
// prefilter ahead fault the pages in themselves, several stretches at once,
// so with them no request is made.
constexpr std::uint64_t AHEAD = 8 * STRETCH;

// Candidates a thread hands over for one stretch, at the most. A stretch
// with more is scanned by the window itself, which then tests each
// candidate on bytes it has just read: testing thousands that another
// thread found, on bytes that thread had read, made a 512 MiB image with a
// header every 300 bytes scan 1.8 times slower on all CPUs than on one.
constexpr std::size_t CAP = 512;

// Threads that prefilter ahead, at the most, and stretches in flight for
// each. Every thread holds the 2 MiB stretch it reads mapped, and the
// process must stay under 16 MiB resident: on a page-cached 2 GiB image,
// 8 threads with a stretch each took 0.15 s and peaked at 23.7 MiB; 5
// threads dropping each stretch's pages once its candidates are out took
// 0.145 s at 15.5 MiB, 4 a little longer at 13.5 MiB. Two stretches a
// thread let the threads run on while the window is busy.
constexpr unsigned MOST_THREADS = 4;
constexpr unsigned STRETCHES_PER_THREAD = 2;

// Untouched stretches are released this many bytes at a time.
constexpr std::uint64_t RELEASE_UNTOUCHED = 16 * STRETCH;

}  // namespace

// Threads that prefilter the stretches of the mapped piece ahead of the
// window, unit u being the stretch that starts at byte u * STRETCH.
struct prefilter_ahead {
    struct slot {
        std::uint32_t found[CAP];
        std::size_t n = 0;
        bool whole = false;  // found lists every candidate of the stretch
    };
    std::unique_ptr<slot[]> slots;
    unit_pool pool;
    static constexpr std::uint64_t NONE = ~std::uint64_t{0};
    std::uint64_t held = NONE;  // the unit whose candidates the view has
    const slot* in_view = nullptr;

    prefilter_ahead(unsigned workers, image& img);
};

namespace {

// ---------------------------------------------------------------------------
// Faults in a mapping.

// The image whose piece is mapped, for the fault handler.
const image* mapped_image = nullptr;

// Where a thread goes back to when a page it reads cannot be read, and the
// image position of the first byte that could not be. A thread that
// prefilters ahead leaves the stretch to the window, which meets the same
// fault in order; the scan tests what lies before it (see scan.cc).
thread_local sigjmp_buf* fault_jump = nullptr;
thread_local std::uint64_t fault_at = 0;

// The image position of a faulting address in the mapped piece. The first
// byte that cannot be read is never past the piece's present end: a file
// cut inside a page still reads as zeros up to the end of that page.
std::uint64_t fault_position(const image& img, const void* addr) {
    const piece& p = img.pieces[img.cur];
    const auto* a = static_cast<const unsigned char*>(addr);
    std::uint64_t rel = a >= img.base && a < img.base + p.size ? static_cast<std::uint64_t>(a - img.base) : 0;
    struct stat st;
    if (::fstat(img.fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) < p.size)
        rel = std::min(rel, static_cast<std::uint64_t>(st.st_size));
    return p.at + rel;
}

// A mapped page that cannot be read (the file shrank, or the device failed)
// raises SIGBUS. It ends the scan as a read error does, with the hits found
// so far written: the fault can only come from the scan's reads of the
// image, never from inside the output's own code, so its buffer is whole.
extern "C" void on_fault(int, siginfo_t* info, void*) {
    const std::uint64_t at = mapped_image != nullptr ? fault_position(*mapped_image, info->si_addr) : offset;
    if (fault_jump != nullptr) {
        fault_at = at;
        siglongjmp(*fault_jump, 1);
    }
    fail_read(mapped_image != nullptr ? mapped_image->path : "", at);
}

// Out of the handler by a jump, SIGBUS is still blocked in this thread.
void unblock_faults() {
    sigset_t bus;
    sigemptyset(&bus);
    sigaddset(&bus, SIGBUS);
    ::pthread_sigmask(SIG_UNBLOCK, &bus, nullptr);
}

// Installs the handler, and lets SIGBUS through even where the parent
// blocked it: a blocked SIGBUS from a mapping kills the process outright,
// with the hits in the output buffer lost. Threads started later inherit
// the unblocked mask.
void catch_faults(const image& img) {
    mapped_image = &img;
    struct sigaction sa {};
    sa.sa_sigaction = on_fault;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGBUS, &sa, nullptr);
    sigset_t bus;
    sigemptyset(&bus);
    sigaddset(&bus, SIGBUS);
    ::sigprocmask(SIG_UNBLOCK, &bus, nullptr);
}

// ---------------------------------------------------------------------------
// Pieces.

// The length of the file behind fd now, when it is a regular file.
bool present_size(int fd, std::uint64_t& size) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    size = static_cast<std::uint64_t>(st.st_size);
    return true;
}

std::string piece_path(const image& img, std::size_t k) {
    char num[32];
    std::snprintf(num, sizeof num, "%0*lu", img.width, img.first + k);
    return img.stem + num;
}

// Positions of the current piece whose windows lie wholly in it, in
// stretches: the units that threads prefilter.
std::uint64_t units_of_piece(const image& img) {
    const piece& p = img.pieces[img.cur];
    return p.size < WSIZE ? 0 : (p.size - WSIZE + STRETCH) / STRETCH;
}

void unmap_piece(image& img) {
    const std::uint64_t size = img.pieces[img.cur].size;
    if (img.base != nullptr && img.released < size)
        ::munmap(const_cast<unsigned char*>(img.base + img.released), static_cast<std::size_t>(size - img.released));
    img.base = nullptr;
    img.released = 0;
}

// One mapping of the whole piece, released stretch by stretch behind the
// scan. Mapping each stretch on its own instead cost a map and an unmap call
// and a page-table fill per stretch: 2.5 times the system time and 7% more
// in all on a page-cached 2 GiB image.
bool map_piece(image& img) {
    const std::uint64_t size = img.pieces[img.cur].size;
    if (size > SIZE_MAX)
        return false;
    const auto len = static_cast<std::size_t>(size);
    void* p = ::mmap(nullptr, len, PROT_READ, MAP_PRIVATE, img.fd, 0);
    if (p == MAP_FAILED)
        return false;
    // Alone, the window reads ahead far and drops pages soon after they are
    // read. With threads ahead, which fault several stretches at once, the
    // sequential advice made the page cache small folios as the requests
    // do: of a 2 GiB image read cold by 8 threads, 216 MiB stayed in 2 MiB
    // folios with it, 1.96 GiB without it.
    if (img.ahead == nullptr) {
        ::madvise(p, len, MADV_SEQUENTIAL);
        ::posix_fadvise(img.fd, 0, static_cast<off_t>(std::min(AHEAD, size)), POSIX_FADV_WILLNEED);
    }
    img.base = static_cast<const unsigned char*>(p);
    img.released = 0;
    if (img.ahead != nullptr) {
        img.ahead->held = prefilter_ahead::NONE;
        img.ahead->pool.start(0, units_of_piece(img));
    }
    return true;
}

// The piece that the scan has left must still be as long as it was when
// the image was opened, or part of it went unread.
void leave_piece(image& img) {
    check_mapped(img);
    if (img.ahead != nullptr)
        img.ahead->pool.stop();
    unmap_piece(img);
}

// Moves on to the next piece of a split set and maps it.
void enter_next_piece(image& img) {
    leave_piece(img);
    ::close(img.fd);
    img.fd = -1;
    ++img.cur;
    const piece& p = img.pieces[img.cur];
    img.fd = ::open(piece_path(img, img.cur).c_str(), O_RDONLY | O_CLOEXEC);
    if (img.fd < 0 || (p.size > 0 && !map_piece(img)))
        fail_read(img.path, p.at);
}

// Reads image bytes [pos, pos + n) of a split set into dst, from the
// current piece and those after it. For the windows that straddle two
// pieces only, so the few pieces read past the current one are opened for
// the moment.
void read_pieces(const image& img, std::uint64_t pos, unsigned char* dst, std::size_t n) {
    for (std::size_t k = img.cur; n > 0; ++k) {
        const piece& p = img.pieces[k];
        if (pos >= p.at + p.size)
            continue;
        const int fd = k == img.cur ? img.fd : ::open(piece_path(img, k).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            fail_read(img.path, pos);
        const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(n, p.at + p.size - pos));
        for (std::size_t done = 0; done < len;) {
            const ssize_t r = ::pread(fd, dst + done, len - done, static_cast<off_t>(pos - p.at + done));
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                fail_read(img.path, pos + done);
            done += static_cast<std::size_t>(r);
        }
        if (fd != img.fd)
            ::close(fd);
        pos += len;
        dst += len;
        n -= len;
    }
}

// ---------------------------------------------------------------------------
// Stretches, and the threads ahead of them.

// Runs on a thread ahead of the window: the candidates of one stretch.
void prefilter_unit(void* ctx, std::uint64_t unit, unsigned slot) {
    const image& img = *static_cast<const image*>(ctx);
    prefilter_ahead::slot& s = img.ahead->slots[slot];
    const std::uint64_t at = unit * STRETCH;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(STRETCH, img.pieces[img.cur].size - WSIZE + 1 - at));
    sigjmp_buf back;
    if (sigsetjmp(back, 0) != 0) {
        fault_jump = nullptr;
        unblock_faults();
        s.whole = false;
        return;
    }
    fault_jump = &back;
    s.n = find_candidates(img.base + at, n, s.found, CAP);
    fault_jump = nullptr;
    s.whole = s.n < CAP;
    // The window reads only the candidates' pages, or the whole stretch
    // should it have too many, and faults them in again: until then the
    // stretch need not count against the process. Whole stretches only,
    // so that no 2 MiB mapping of a large folio is split.
    if (n == STRETCH)
        ::madvise(const_cast<unsigned char*>(img.base + at), STRETCH, MADV_DONTNEED);
}

// The candidates of the stretch at byte `at` of the piece, once a thread
// has them; the stretch before is done with.
void take_unit(image& img, std::uint64_t at, std::uint64_t pos) {
    prefilter_ahead& a = *img.ahead;
    const std::uint64_t unit = at / STRETCH;
    if (a.held == unit)
        return;
    if (a.held != prefilter_ahead::NONE)
        a.pool.release(a.held);
    a.held = prefilter_ahead::NONE;
    a.in_view = nullptr;
    int slot;
    // Waiting in short spells, so that a signal is acted on.
    while ((slot = a.pool.wait(unit, 100)) < 0)
        checkpoint(pos);
    a.held = unit;
    a.in_view = &a.slots[static_cast<unsigned>(slot)];
}

// The stretch of the current piece that holds pos becomes the view: the
// positions from its first byte to its last, with the bytes of their
// windows, which run a window's length into the next stretch. Whole
// stretches behind it are released.
void view_stretch(image& img, std::uint64_t pos) {
    const piece& p = img.pieces[img.cur];
    const std::uint64_t rel = pos - p.at;
    const std::uint64_t at = rel - rel % STRETCH;
    // A stretch in which a thread found nothing holds no page: the thread
    // dropped them, and the window read none. Releasing such stretches a
    // few at a time saves the unmapping and its cross-CPU TLB flush per
    // stretch: on a page-cached 2 GiB image, 0.111 s instead of 0.138 s.
    const bool untouched = img.ahead != nullptr && img.ahead->in_view != nullptr && img.ahead->in_view->whole &&
                           img.ahead->in_view->n == 0;
    if (img.ahead != nullptr)
        take_unit(img, at, pos);
    // Released in whole stretches: a cut at any other page splits the
    // kernel's 2 MiB mappings of large page-cache folios into 4 KiB ones,
    // which cost four times the page faults and 8% more time.
    if (at > img.released && (!untouched || at - img.released >= RELEASE_UNTOUCHED)) {
        ::munmap(const_cast<unsigned char*>(img.base + img.released), static_cast<std::size_t>(at - img.released));
        img.released = at;
    }
    // Each new stretch asks for the one AHEAD of it.
    if (img.ahead == nullptr && at + AHEAD < p.size)
        ::posix_fadvise(img.fd, static_cast<off_t>(at + AHEAD), static_cast<off_t>(STRETCH), POSIX_FADV_WILLNEED);
    view = img.base + at;
    vend = static_cast<std::size_t>(std::min<std::uint64_t>(STRETCH + WSIZE - 1, p.size - at));
    woff = static_cast<std::size_t>(rel - at);
    offset = pos;
}

// ---------------------------------------------------------------------------
// Split raw sets.

bool piece_exists(const image& img, std::size_t k) {
    struct stat st;
    return ::stat(piece_path(img, k).c_str(), &st) == 0;
}

// Where the folder cannot be listed (searched but not read), the numbers
// after the run are asked for one by one: a gap of a few is still seen.
unsigned long last_piece_probed(const image& img) {
    constexpr std::size_t GAP = 16;
    std::size_t last = 0;
    for (std::size_t k = 1; k <= last + GAP; ++k)
        if (piece_exists(img, k))
            last = k;
    return last == 0 ? 0 : img.first + last;
}

// The highest number of the naming of piece_path beside the set's first
// piece, or 0 when there is none.
unsigned long last_piece_number(const image& img) {
    const std::size_t slash = img.stem.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : img.stem.substr(0, slash);
    const std::string name = slash == std::string::npos ? img.stem : img.stem.substr(slash + 1);
    unsigned long last = 0;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr)
        return last_piece_probed(img);
    while (const dirent* e = ::readdir(d)) {
        if (std::strncmp(e->d_name, name.c_str(), name.size()) != 0)
            continue;
        const char* num = e->d_name + name.size();
        if (*num == '\0' || std::strspn(num, "0123456789") != std::strlen(num))
            continue;
        const unsigned long n = std::strtoul(num, nullptr, 10);
        // Only names spelt as the set spells them: disk.1 is no piece of disk.001.
        if (n > img.first && piece_path(img, n - img.first).substr(img.stem.size()) == num)
            last = std::max(last, n);
    }
    ::closedir(d);
    return last;
}

// Threads ahead of the window, where the process may run on more than one
// CPU. With one, the scan is the single thread it always was.
void start_threads(image& img) {
    const unsigned cpus = cpus_allowed();
    if (cpus > 1)
        img.ahead = new prefilter_ahead(std::min(cpus, MOST_THREADS), img);
}

}  // namespace

prefilter_ahead::prefilter_ahead(unsigned workers, image& img)
    : slots(new slot[workers * STRETCHES_PER_THREAD]),
      pool(workers, workers * STRETCHES_PER_THREAD, prefilter_unit, &img) {}

std::uint64_t mappable_size(int fd) {
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0)
        return 0;
    if (S_ISREG(st.st_mode))
        return static_cast<std::uint64_t>(st.st_size);
    if (S_ISBLK(st.st_mode)) {
        const off_t here = ::lseek(fd, 0, SEEK_CUR);
        const off_t end = ::lseek(fd, 0, SEEK_END);
        ::lseek(fd, here, SEEK_SET);
        return end > 0 ? static_cast<std::uint64_t>(end) : 0;
    }
    return 0;
}

// A split raw set is named by its first piece: a name ending in a dot and
// a number 0 or 1 (disk.000, disk.001, disk.dd.001), with higher numbers
// beside it, and, for a set numbered from 1, no 0 before it. Other numbers
// are left alone: dump.20241201 beside dump.20241202 is two files.
bool find_split_set(image& img, const char* path, std::string& why) {
    const char* dot = std::strrchr(path, '.');
    const char* slash = std::strrchr(path, '/');
    if (dot == nullptr || (slash != nullptr && dot < slash) || dot[1] == '\0' ||
        std::strspn(dot + 1, "0123456789") != std::strlen(dot + 1))
        return false;
    img.stem.assign(path, static_cast<std::size_t>(dot + 1 - path));
    img.width = static_cast<int>(std::strlen(dot + 1));
    img.first = std::strtoul(dot + 1, nullptr, 10);
    struct stat st;
    if (img.first > 1)
        return false;
    if (img.first == 1) {
        img.first = 0;
        const bool has_before = piece_exists(img, 0);
        img.first = 1;
        if (has_before)
            return false;
    }
    const unsigned long last = last_piece_number(img);
    if (last == 0)
        return false;
    std::uint64_t at = 0;
    for (std::size_t k = 0; k <= last - img.first; ++k) {
        const std::string name = piece_path(img, k);
        if (::stat(name.c_str(), &st) != 0) {
            why = "piece " + name + " is missing";
            return true;
        }
        if (!S_ISREG(st.st_mode)) {
            why = "piece " + name + " is not a regular file";
            return true;
        }
        img.pieces.push_back({at, static_cast<std::uint64_t>(st.st_size)});
        at += static_cast<std::uint64_t>(st.st_size);
    }
    img.size = at;
    img.fd = ::open(piece_path(img, 0).c_str(), O_RDONLY | O_CLOEXEC);
    if (img.fd < 0)
        why = "cannot open piece " + piece_path(img, 0);
    return true;
}

bool start_mapped(image& img) {
    img.how = image::kind::mapped;
    img.cur = 0;
    catch_faults(img);
    start_threads(img);
    if (img.pieces[0].size == 0 || map_piece(img))
        return true;
    close_mapped(img);
    img.how = image::kind::stream;
    return false;
}

bool view_mapped(image& img, std::uint64_t pos) {
    if (img.size < WSIZE || img.size - WSIZE < pos)
        return false;
    while (pos >= img.pieces[img.cur].at + img.pieces[img.cur].size)
        enter_next_piece(img);
    const piece& p = img.pieces[img.cur];
    if (pos + WSIZE <= p.at + p.size) {
        view_stretch(img, pos);
        return true;
    }
    // The windows that straddle this piece's end, copied into the block:
    // from pos to the last one that starts in this piece.
    const auto n = static_cast<std::size_t>(std::min(p.at + p.size + WSIZE - 1, img.size) - pos);
    read_pieces(img, pos, buf, n);
    if (img.ahead != nullptr)
        img.ahead->in_view = nullptr;
    view = buf;
    vend = n;
    woff = 0;
    offset = pos;
    return true;
}

void guard_faults(sigjmp_buf* back) { fault_jump = back; }

std::uint64_t fault_position() {
    unblock_faults();
    fault_jump = nullptr;
    return fault_at;
}

bool prefiltered(const image& img, const std::uint32_t*& found, std::size_t& n) {
    if (img.ahead == nullptr || img.ahead->in_view == nullptr || !img.ahead->in_view->whole || woff != 0)
        return false;
    found = img.ahead->in_view->found;
    n = img.ahead->in_view->n;
    return true;
}

void check_mapped(const image& img) {
    const piece& p = img.pieces[img.cur];
    if (std::uint64_t now; present_size(img.fd, now) && now < p.size && p.at + now < offset + WSIZE)
        fail_read(img.path, p.at + now);
}

void close_mapped(image& img) {
    if (img.ahead != nullptr)
        img.ahead->pool.stop();
    if (!img.pieces.empty())
        unmap_piece(img);
    delete img.ahead;
    img.ahead = nullptr;
    img.pieces.clear();
    if (mapped_image == &img)
        mapped_image = nullptr;
}
