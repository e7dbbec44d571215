#include "image.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "ewf.hpp"
#include "out.hpp"
#include "progress.hpp"
#include "window.hpp"

namespace {

// How far ahead of the scan the disk is asked to read. Readahead driven by
// page faults alone often stalled a cold 2 GiB scan: its median over 6 runs
// was 2.3 s without the requests, 0.76 s with them (ripgrep: 1.4 s).
// Looking the pages up costs 7% of a scan whose image is already in the
// page cache; an image of hundreds of gigabytes never is.
constexpr std::uint64_t AHEAD = 8 * STRETCH;

// ---------------------------------------------------------------------------
// Faults in a mapping.

// The image whose piece is mapped, for the fault handler.
const image* mapped_image = nullptr;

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
    if (mapped_image == nullptr)
        fail_read("", offset);
    fail_read(mapped_image->path, fault_position(*mapped_image, info->si_addr));
}

// Installs the handler, and lets SIGBUS through even where the parent
// blocked it: a blocked SIGBUS from a mapping kills the process outright,
// with the hits in the output buffer lost.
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
// Mapped pieces.

// The length of a regular file or block device that can be mapped, or 0.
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

// The length of the file behind fd now, when it is a regular file.
bool present_size(int fd, std::uint64_t& size) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    size = static_cast<std::uint64_t>(st.st_size);
    return true;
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
    // Read ahead far, and drop pages soon after they are read.
    ::madvise(p, len, MADV_SEQUENTIAL);
    ::posix_fadvise(img.fd, 0, static_cast<off_t>(std::min(AHEAD, size)), POSIX_FADV_WILLNEED);
    img.base = static_cast<const unsigned char*>(p);
    img.released = 0;
    return true;
}

// The stretch of the current piece that holds pos becomes the view: the
// positions from its first byte to its last, with the bytes of their
// windows, which run a window's length into the next stretch. Whole
// stretches behind it are released.
void view_stretch(image& img, std::uint64_t pos) {
    const piece& p = img.pieces[img.cur];
    const std::uint64_t rel = pos - p.at;
    const std::uint64_t at = rel - rel % STRETCH;
    // Released in whole stretches: a cut at any other page splits the
    // kernel's 2 MiB mappings of large page-cache folios into 4 KiB ones,
    // which cost four times the page faults and 8% more time.
    if (at > img.released) {
        ::munmap(const_cast<unsigned char*>(img.base + img.released), static_cast<std::size_t>(at - img.released));
        img.released = at;
    }
    // Each new stretch asks for the one AHEAD of it.
    if (at + AHEAD < p.size)
        ::posix_fadvise(img.fd, static_cast<off_t>(at + AHEAD), static_cast<off_t>(STRETCH), POSIX_FADV_WILLNEED);
    view = img.base + at;
    vend = static_cast<std::size_t>(std::min<std::uint64_t>(STRETCH + WSIZE - 1, p.size - at));
    woff = static_cast<std::size_t>(rel - at);
    offset = pos;
}

std::string piece_path(const image& img, std::size_t k) {
    char num[32];
    std::snprintf(num, sizeof num, "%0*lu", img.width, img.first + k);
    return img.stem + num;
}

// The piece that the scan has left must still be as long as it was when
// the image was opened, or part of it went unread.
void leave_piece(image& img) {
    check_image(img);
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
    view = buf;
    vend = n;
    woff = 0;
    offset = pos;
    return true;
}

// ---------------------------------------------------------------------------
// Streams: block reads into the window's block.

ssize_t read_fd(void* ctx, unsigned char* dst, std::size_t n) {
    return ::read(static_cast<image*>(ctx)->fd, dst, n);
}

// EWF media, delivered in order like a stream. The bytes before a chunk
// that fails are delivered first; the next read then fails at that chunk.
ssize_t read_ewf(void* ctx, unsigned char* dst, std::size_t n) {
    auto& img = *static_cast<image*>(ctx);
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, img.size - img.got));
    if (n == 0)
        return 0;
    std::size_t good = 0;
    if (ewf_read(img.ewf, img.got, dst, n, good))
        return static_cast<ssize_t>(n);
    if (good > 0)
        return static_cast<ssize_t>(good);
    errno = EIO;
    return -1;
}

// buf holds image bytes [got - vend, got), the window at pos - 1 at woff
// (at the start, pos is 0 and nothing is held). Makes the window at pos
// whole, reading behind what is there; each read takes what arrives.
bool view_stream(image& img, std::uint64_t pos) {
    // Carry the window in view to the front, so that it is still intact if
    // the image has ended.
    const bool started = pos > 0;
    if (started) {
        std::memmove(buf, view + woff, vend - woff);
        vend -= woff;
    }
    view = buf;
    woff = 0;
    const std::size_t at = started ? 1 : 0;  // where pos is in the block
    for (;;) {
        if (vend - at >= WSIZE) {
            woff = at;
            offset = pos;
            return true;
        }
        if (img.err != 0)
            fail_read(img.path, img.got);
        const ssize_t r = img.rd(img.ctx, buf + vend, sizeof buf - vend);
        if (r > 0) {
            vend += static_cast<std::size_t>(r);
            img.got += static_cast<std::uint64_t>(r);
        } else if (r == 0) {
            return false;
        } else if (errno == EINTR) {
            checkpoint(pos);
        } else {
            img.err = errno;
        }
    }
}

// ---------------------------------------------------------------------------
// Opening.

// The highest number of the naming of piece_path beside the set's first
// piece, or 0 when there is none.
unsigned long last_piece_number(const image& img) {
    const std::size_t slash = img.stem.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : img.stem.substr(0, slash);
    const std::string name = slash == std::string::npos ? img.stem : img.stem.substr(slash + 1);
    unsigned long last = 0;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr)
        return 0;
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

// A split raw set is named by its first piece: a name ending in a dot and
// a run of digits, with higher numbers beside it and none just below it.
// Fills in the pieces and returns true when path names one; why is set when
// the set is incomplete (a number missing from the run).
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
    if (img.first > 0) {
        img.first -= 1;
        const bool has_before = ::stat(piece_path(img, 0).c_str(), &st) == 0;
        img.first += 1;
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
    return true;
}

// Maps the first piece, or falls back to reading a flat file that will
// not be mapped as a stream.
bool start_mapped(image& img) {
    img.how = image::kind::mapped;
    img.cur = 0;
    catch_faults(img);
    if (img.pieces[0].size == 0)
        return true;
    if (map_piece(img))
        return true;
    img.how = image::kind::stream;
    img.pieces.clear();
    return false;
}

void start_stream(image& img, read_fn rd, void* ctx) {
    img.how = image::kind::stream;
    img.rd = rd;
    img.ctx = ctx;
#ifdef F_SETPIPE_SZ
    // A pipe of a block's size lets the writer run a whole block ahead
    // before either side waits for the other: three times the throughput
    // of the default 64 KiB pipe from cat. Where it is refused, the pipe
    // just stays as it is.
    struct stat st;
    if (img.fd >= 0 && ::fstat(img.fd, &st) == 0 && S_ISFIFO(st.st_mode))
        ::fcntl(img.fd, F_SETPIPE_SZ, static_cast<int>(BLOCK));
#endif
}

// A descriptor that is already open: mapped when it is a file or device
// read from its first byte and long enough to hold a window (a file too
// short for that is read, so that one whose size is not its length, as in
// /proc, is still read to its end); otherwise a stream.
void start_fd(image& img, int fd) {
    img.fd = fd;
    const std::uint64_t size = mappable_size(fd);
    if (size >= WSIZE && ::lseek(fd, 0, SEEK_CUR) == 0) {
        img.size = size;
        img.pieces.push_back({0, size});
        if (start_mapped(img))
            return;
        img.size = 0;
    }
    start_stream(img, read_fd, &img);
}

}  // namespace

bool open_image(image& img, const char* path, std::string& why) {
    img = image{};
    img.path = path;
    why.clear();
    if (std::strcmp(path, "-") == 0) {
        start_fd(img, STDIN_FILENO);
        return true;
    }
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    switch (ewf_detect(fd)) {
    case ewf_kind::ewf1: {
        ::close(fd);
        char msg[512] = "";
        img.ewf = ewf_open(path, msg, sizeof msg);
        if (img.ewf == nullptr) {
            why = msg;
            return false;
        }
        img.size = ewf_media_size(img.ewf);
        start_stream(img, read_ewf, &img);
        img.how = image::kind::ewf;
        return true;
    }
    case ewf_kind::unsupported:
        ::close(fd);
        why = "an EWF format that pstfind cannot read (Ex01, L01 and Lx01 are not supported)";
        return false;
    case ewf_kind::none:
        break;
    }
    if (find_split_set(img, path, why)) {
        ::close(fd);
        if (!why.empty())
            return false;
        img.fd = ::open(piece_path(img, 0).c_str(), O_RDONLY | O_CLOEXEC);
        if (img.fd < 0 || !start_mapped(img)) {
            why = "cannot map piece " + piece_path(img, 0);
            return false;
        }
        return true;
    }
    img.pieces.clear();
    start_fd(img, fd);
    return true;
}

void attach_image(image& img, int fd, const char* path) {
    img = image{};
    img.path = path;
    img.fd = fd;
    start_stream(img, read_fd, &img);
}

void attach_reader(image& img, read_fn rd, void* ctx, const char* path) {
    img = image{};
    img.path = path;
    start_stream(img, rd, ctx);
}

void check_image(const image& img) {
    if (img.how != image::kind::mapped)
        return;
    const piece& p = img.pieces[img.cur];
    if (std::uint64_t now; present_size(img.fd, now) && now < p.size && p.at + now < offset + WSIZE)
        fail_read(img.path, p.at + now);
}

void close_image(image& img) {
    if (img.how == image::kind::mapped && img.base != nullptr)
        unmap_piece(img);
    if (mapped_image == &img)
        mapped_image = nullptr;
    if (img.ewf != nullptr)
        ewf_close(img.ewf);
    img.ewf = nullptr;
    if (img.fd >= 0)
        ::close(img.fd);
    img.fd = -1;
}

bool view_image(image& img, std::uint64_t pos) {
    if (img.how == image::kind::mapped)
        return view_mapped(img, pos);
    return view_stream(img, pos);
}
