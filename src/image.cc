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

// What the fault handler needs, set before the first mapping.
const char* fault_path = "";
std::size_t fault_path_len = 0;

void put(const char* s, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(STDERR_FILENO, s, n);
        if (w <= 0)
            return;
        s += w;
        n -= static_cast<std::size_t>(w);
    }
}

// A mapped page that cannot be read (the file shrank, or the device failed)
// raises SIGBUS. It ends the scan as a read error does, with the hits found
// so far written: the fault can only come from the scan's reads of the
// image, never from inside the output's own code, so its buffer is whole.
extern "C" void on_fault(int) {
    out_flush();
    static const char msg[] = "Failed to read file ";
    put(msg, sizeof msg - 1);
    put(fault_path, fault_path_len);
    put("\n", 1);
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
        const off_t end = ::lseek(fd, 0, SEEK_END);
        return end > 0 ? static_cast<std::uint64_t>(end) : 0;
    }
    return 0;
}

void unmap(image& img) {
    if (img.map != nullptr)
        ::munmap(const_cast<unsigned char*>(img.map), img.map_len);
    img.map = nullptr;
    img.map_len = 0;
}

// Maps the stretch at pos; false when the mapping is refused.
bool map_stretch(image& img, std::uint64_t pos) {
    static const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    unmap(img);
    const std::uint64_t at = pos - pos % page;
    const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(STRETCH, img.size - at));
    void* p = ::mmap(nullptr, len, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fileno(img.f), static_cast<off_t>(at));
    if (p == MAP_FAILED)
        return false;
    // Have the next stretch read in while this one is scanned, so that a
    // disk is kept busy instead of waiting for each populate in turn.
    if (at + len < img.size)
        ::posix_fadvise(fileno(img.f), static_cast<off_t>(at + len), static_cast<off_t>(STRETCH), POSIX_FADV_WILLNEED);
    img.map = static_cast<const unsigned char*>(p);
    img.map_len = len;
    img.map_at = at;
    return true;
}

}  // namespace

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
        img.mapped = map_stretch(img, 0);
    }
    return true;
}

void attach_image(image& img, std::FILE* f, const char* path) {
    // Unbuffered: block reads go straight into the window's block instead
    // of through a second copy in the stream's own buffer.
    std::setvbuf(f, nullptr, _IONBF, 0);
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

void map_image(image& img, std::uint64_t pos) {
    if (!map_stretch(img, pos))
        die(1, "Failed to read file %s\n", img.path);
}
