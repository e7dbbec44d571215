// The machine's read limit for an image, however its page cache was
// filled: N threads, each pread()s fixed blocks of its own contiguous share
// of the file into a buffer of its own that stays in cache, and ORs every
// byte of each block together. The kernel's copy out of the page cache is
// the only thing between the bytes and the core; pstfind's scan is quoted
// against this.
//
//   read_blocks FILE N [BLOCK]   (BLOCK in bytes, default 256 KiB)
//
// Prints the OR of all the image's 16-byte lanes, so that no load can be
// left out.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

// 16 bytes, plain vector code that any x86-64 (or arm64) runs.
typedef std::uint64_t lane __attribute__((vector_size(16)));

lane load(const unsigned char* p) {
    lane v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

lane fold(const unsigned char* p, std::size_t n) {
    lane a{}, b{}, c{}, d{};
    std::size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        a |= load(p + i);
        b |= load(p + i + 16);
        c |= load(p + i + 32);
        d |= load(p + i + 48);
    }
    unsigned char tail[16] = {};
    for (std::size_t k = 0; i + k < n; ++k)
        tail[k % 16] |= p[i + k];
    return a | b | c | d | load(tail);
}

[[noreturn]] void fail(const char* what, const char* path) {
    std::fprintf(stderr, "read_blocks: %s %s: %s\n", what, path, std::strerror(errno));
    std::exit(1);
}

// Reads [from, from + len) of fd a block at a time.
lane read_share(int fd, std::uint64_t from, std::uint64_t len, std::size_t block, const char* path) {
    std::unique_ptr<unsigned char[]> buf(new (std::align_val_t{64}) unsigned char[block]);
    lane all{};
    for (std::uint64_t at = from; at < from + len;) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(block, from + len - at));
        const ssize_t got = ::pread(fd, buf.get(), want, static_cast<off_t>(at));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            fail("cannot read", path);
        all |= fold(buf.get(), static_cast<std::size_t>(got));
        at += static_cast<std::uint64_t>(got);
    }
    return all;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "Usage: read_blocks FILE THREADS [BLOCK]\n");
        return 1;
    }
    const char* path = argv[1];
    const long threads = std::strtol(argv[2], nullptr, 10);
    const long block = argc == 4 ? std::strtol(argv[3], nullptr, 10) : 256 * 1024;
    if (threads < 1 || threads > 1024 || block < 64)
        fail("bad thread count or block size for", path);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0)
        fail("cannot open", path);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const auto n = static_cast<std::uint64_t>(threads);
    const auto b = static_cast<std::uint64_t>(block);
    // Shares in whole blocks, so that every read but the last is a full one.
    const std::uint64_t share = (size / n + b - 1) / b * b;
    std::vector<lane> sums(n);
    std::vector<std::thread> pool;
    for (std::uint64_t t = 0; t < n && t * share < size; ++t) {
        const std::uint64_t from = t * share, len = std::min(share, size - from);
        pool.emplace_back([&sums, fd, t, from, len, block, path] {
            sums[t] = read_share(fd, from, len, static_cast<std::size_t>(block), path);
        });
    }
    lane all{};
    for (std::size_t t = 0; t < pool.size(); ++t) {
        pool[t].join();
        all |= sums[t];
    }
    std::printf("%016llx%016llx\n", static_cast<unsigned long long>(all[0]), static_cast<unsigned long long>(all[1]));
    return 0;
}
