#include "out.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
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

}  // namespace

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
        die(1, "Failed to write output\n");
    }
}

bool out_flush() {
    if (olen == 0)
        return true;
    const bool ok = write_all(ofd, obuf, olen);
    olen = 0;
    if (!ok) {
        static const char msg[] = "Failed to write output\n";
        write_all(STDERR_FILENO, msg, sizeof msg - 1);
    }
    return ok;
}

void out_hit(std::uint64_t pos) {
    if (olen + MAXLINE > sizeof obuf && !out_flush())
        std::exit(1);
    char digits[MAXLINE];
    char* p = digits + MAXLINE;
    *--p = '\n';
    do {
        *--p = static_cast<char>('0' + pos % 10);
        pos /= 10;
    } while (pos != 0);
    const auto len = static_cast<std::size_t>(digits + MAXLINE - p);
    std::memcpy(obuf + olen, p, len);
    olen += len;
    // The line is in the buffer before the scan reads the next image byte,
    // whose fault handler may flush the buffer.
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

void die(int status, const char* fmt, const char* arg) {
    out_flush();
    std::fprintf(stderr, fmt, arg);
    std::exit(status);
}
