#include "image.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>

#include "out.hpp"
#include "window.hpp"

namespace {

// How far ahead of the scan the disk is asked to read. Readahead driven by
// page faults alone often stalled a cold 2 GiB scan: its median over 6 runs
// was 2.3 s without the requests, 0.76 s with them (ripgrep: 1.4 s).
// Looking the pages up costs 7% of a scan whose image is already in the
// page cache; an image of hundreds of gigabytes never is.
constexpr std::uint64_t AHEAD = 8 * STRETCH;

// What the fault handler needs, set before the first mapping.
const char* fault_path = "";
std::size_t fault_path_len = 0;

// A mapped page that cannot be read (the file shrank, or the device failed)
// raises SIGBUS. It ends the scan as a read error does, with the hits found
// so far written: the fault can only come from the scan's reads of the
// image, never from inside the output's own code, so its buffer is whole.
extern "C" void on_fault(int) {
    out_flush();
    static const char msg[] = "Failed to read file ";
    write_all(STDERR_FILENO, msg, sizeof msg - 1);
    write_all(STDERR_FILENO, fault_path, fault_path_len);
    write_all(STDERR_FILENO, "\n", 1);
    ::_exit(1);
}

// The length of a regular file or block device that can be mapped, or 0.
std::uint64_t mappable_size(int fd) {
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0)
        return 0;
    if (S_ISREG(st.st_mode))
        return static_cast<std::uint64_t>(st.st_size);
    if (S_ISBLK(st.st_mode)) {
        // Back to the start, in case the device is read after all.
        const off_t end = ::lseek(fd, 0, SEEK_END);
        ::lseek(fd, 0, SEEK_SET);
        return end > 0 ? static_cast<std::uint64_t>(end) : 0;
    }
    return 0;
}

void unmap(image& img) {
    if (img.base != nullptr && img.released < img.size)
        ::munmap(const_cast<unsigned char*>(img.base + img.released), static_cast<std::size_t>(img.size - img.released));
    img.base = img.map = nullptr;
    img.map_len = 0;
}

// One mapping of the whole image, released piece by piece behind the scan.
// Mapping each stretch on its own instead cost a map and an unmap call and
// a page-table fill per stretch: 2.5 times the system time and 7% more in
// all on a page-cached 2 GiB image.
bool map_whole(image& img) {
    if (img.size > SIZE_MAX)
        return false;
    const auto len = static_cast<std::size_t>(img.size);
    void* p = ::mmap(nullptr, len, PROT_READ, MAP_PRIVATE, fileno(img.f), 0);
    if (p == MAP_FAILED)
        return false;
    // Read ahead far, and drop pages soon after they are read.
    ::madvise(p, len, MADV_SEQUENTIAL);
    ::posix_fadvise(fileno(img.f), 0, static_cast<off_t>(std::min<std::uint64_t>(AHEAD, img.size)), POSIX_FADV_WILLNEED);
    img.base = static_cast<const unsigned char*>(p);
    img.released = 0;
    return true;
}

}  // namespace

void map_image(image& img, std::uint64_t pos) {
    static const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    const std::uint64_t at = pos - pos % page;
    // Released in whole stretches: a cut at any other page splits the
    // kernel's 2 MiB mappings of large page-cache folios into 4 KiB ones,
    // which cost four times the page faults and 8% more time.
    if (const std::uint64_t behind = at - at % STRETCH; behind > img.released) {
        ::munmap(const_cast<unsigned char*>(img.base + img.released), static_cast<std::size_t>(behind - img.released));
        img.released = behind;
    }
    // Each new stretch asks for the one AHEAD of it.
    if (at + AHEAD < img.size)
        ::posix_fadvise(fileno(img.f), static_cast<off_t>(at + AHEAD), static_cast<off_t>(STRETCH), POSIX_FADV_WILLNEED);
    img.map = img.base + at;
    img.map_len = static_cast<std::size_t>(std::min<std::uint64_t>(STRETCH, img.size - at));
    img.map_at = at;
}

bool open_image(image& img, const char* path) {
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr)
        return false;
    attach_image(img, f, path);
    // Map what can be mapped and holds at least one window; a file too short
    // for that is read, so that a file whose size is not its length (as in
    // /proc) is still read to its end.
    img.size = mappable_size(fileno(f));
    if (img.size >= WSIZE) {
        fault_path = path;
        fault_path_len = std::strlen(path);
        struct sigaction sa {};
        sa.sa_handler = on_fault;
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGBUS, &sa, nullptr);
        img.mapped = map_whole(img);
        if (img.mapped)
            map_image(img, 0);
    }
    return true;
}

void attach_image(image& img, std::FILE* f, const char* path) {
    // Unbuffered: block reads go straight into the window's block instead
    // of through a second copy in the stream's own buffer.
    std::setvbuf(f, nullptr, _IONBF, 0);
#ifdef F_SETPIPE_SZ
    // A pipe of a block's size lets the writer run a whole block ahead
    // before either side waits for the other: three times the throughput
    // of the default 64 KiB pipe from cat. Where it is refused, the pipe
    // just stays as it is.
    struct stat st;
    if (const int fd = fileno(f); fd >= 0 && ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode))
        ::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(BLOCK));
#endif
    img = image{};
    img.f = f;
    img.path = path;
}

void close_image(image& img) {
    unmap(img);
    if (img.f != nullptr)
        std::fclose(img.f);
    img.f = nullptr;
}

std::size_t read_image(image& img, unsigned char* dst, std::size_t n, std::size_t need) {
    std::size_t got = 0;
    // fread may come back short before the end, e.g. on a signal; only EOF
    // or an error ends the image.
    while (got < n && !img.failed) {
        const std::size_t r = std::fread(dst + got, 1, n - got, img.f);
        got += r;
        if (r == 0) {
            img.failed = std::ferror(img.f) != 0;
            break;
        }
    }
    if (img.failed && got < need)
        die(1, "Failed to read file %s\n", img.path);
    return got;
}
