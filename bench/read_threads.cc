// The machine's limit for a scan of a mapped image: N threads each load
// every cache line of their share of one mapping of the file, and do
// nothing else. What a page-cached scan costs beyond this is the scan's
// own; pstfind's threaded scan is quoted against it.
//
//   read_threads FILE N
//
// Prints the OR of all the image's 16-byte lanes, so that no load can be
// left out.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// 16 bytes: one SSE2 register on x86-64, a NEON one on arm64; a pair of
// words elsewhere. Plain vector code, so that it runs on any x86-64 and
// takes no instruction set the machine may lack.
typedef std::uint64_t lane __attribute__((vector_size(16)));

// Shares start on 2 MiB boundaries, so that no thread splits the mapping of
// a large page-cache folio with its neighbour.
constexpr std::size_t ALIGN = std::size_t{2} << 20;

lane load(const unsigned char* p) {
    lane v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// ORs every lane of [p, p + n) together, four lanes (one cache line) a step.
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
    std::fprintf(stderr, "read_threads: %s %s\n", what, path);
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "Usage: read_threads FILE THREADS\n");
        return 1;
    }
    const char* path = argv[1];
    const long threads = std::strtol(argv[2], nullptr, 10);
    if (threads < 1 || threads > 1024)
        fail("bad thread count for", path);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0)
        fail("cannot open", path);
    const auto size = static_cast<std::size_t>(st.st_size);
    if (size == 0) {
        std::printf("0\n");
        return 0;
    }
    void* m = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (m == MAP_FAILED)
        fail("cannot map", path);
    const auto* base = static_cast<const unsigned char*>(m);
    const auto n = static_cast<std::size_t>(threads);
    std::size_t share = (size + n - 1) / n;
    share = (share + ALIGN - 1) / ALIGN * ALIGN;

    std::vector<lane> sums(n);
    std::vector<std::thread> pool;
    for (std::size_t t = 0; t < n && t * share < size; ++t) {
        const std::size_t from = t * share, len = std::min(share, size - from);
        pool.emplace_back([&sums, base, t, from, len] { sums[t] = fold(base + from, len); });
    }
    lane all{};
    for (std::size_t t = 0; t < pool.size(); ++t) {
        pool[t].join();
        all |= sums[t];
    }
    std::printf("%016llx%016llx\n", static_cast<unsigned long long>(all[0]), static_cast<unsigned long long>(all[1]));
    return 0;
}
