#include "out.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// 64 KiB takes several thousand hits between writes, which is as many as a
// dense image yields per block.
char obuf[64 * 1024];
std::size_t olen = 0;
int ofd = STDOUT_FILENO;
enum class pipe_state { unknown, pipe, other };
pipe_state opipe = pipe_state::unknown;

// The longest line: 20 digits of a 64-bit position and the newline.
constexpr std::size_t MAXLINE = 21;

// Decimal digits of v, at least one: from its bit length, which gives the
// count or one more, without a chain of divisions.
std::size_t digits(std::uint64_t v) {
    static constexpr std::uint64_t POW10[] = {1ULL, 10ULL, 100ULL, 1000ULL, 10000ULL, 100000ULL, 1000000ULL,
                                              10000000ULL, 100000000ULL, 1000000000ULL, 10000000000ULL,
                                              100000000000ULL, 1000000000000ULL, 10000000000000ULL,
                                              100000000000000ULL, 1000000000000000ULL, 10000000000000000ULL,
                                              100000000000000000ULL, 1000000000000000000ULL,
                                              10000000000000000000ULL};
    // 1233 / 4096 is just above log10(2).
    const auto t = static_cast<std::size_t>(std::bit_width(v) * 1233 >> 12);
    return t + ((v | 1) >= POW10[t]);
}

constexpr char WRITE_FAILED[] = "Failed to write output\n";

}  // namespace

bool write_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

void out_to(int fd) {
    ofd = fd;
    olen = 0;
    opipe = pipe_state::unknown;
}

void out_check_reader() {
    if (opipe == pipe_state::unknown) {
        struct stat st;
        opipe = ::fstat(ofd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) ? pipe_state::pipe
                                                                                          : pipe_state::other;
    }
    if (opipe != pipe_state::pipe)
        return;
    // A pipe with no reader polls as an error; a full pipe merely is not
    // writable, which is no reason to stop.
    pollfd p{ofd, 0, 0};
    if (::poll(&p, 1, 0) == 1 && (p.revents & POLLERR) != 0) {
        std::raise(SIGPIPE);
        die(1, WRITE_FAILED);
    }
}

bool out_flush() {
    if (olen == 0)
        return true;
    const bool ok = write_all(ofd, obuf, olen);
    olen = 0;
    if (!ok)
        write_all(STDERR_FILENO, WRITE_FAILED, sizeof WRITE_FAILED - 1);
    return ok;
}

void out_hit(std::uint64_t pos) {
    if (olen + MAXLINE > sizeof obuf && !out_flush())
        std::exit(1);
    // Written in place, two digits a step, from the last: an image with a
    // header every few hundred bytes spent 11% of its scan in the copy
    // from a scratch buffer that this replaces.
    static constexpr char PAIRS[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "4041424344454647484950515253545556575859606162636465666768697071727374757677787980"
        "81828384858687888990919293949596979899";
    const std::size_t len = digits(pos);
    char* p = obuf + olen + len;
    *p = '\n';
    for (; pos >= 100; pos /= 100) {
        p -= 2;
        std::memcpy(p, PAIRS + 2 * (pos % 100), 2);
    }
    if (pos >= 10) {
        p -= 2;
        std::memcpy(p, PAIRS + 2 * pos, 2);
    } else {
        *--p = static_cast<char>('0' + pos);
    }
    olen += len + 1;
    // The line is in the buffer before the scan reads the next image byte,
    // whose fault handler may flush the buffer.
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

void die(int status, const char* fmt, const char* arg) {
    out_flush();
    std::fprintf(stderr, fmt, arg);
    std::exit(status);
}

// STUB until the output module lands.
void fail_read(const char* path, std::uint64_t pos) {
    out_flush();
    std::fprintf(stderr, "Failed to read file %s at byte %llu\n", path, static_cast<unsigned long long>(pos));
    std::fflush(stderr);
    ::_exit(1);
}
bool out_close() { return out_flush(); }
