// Streams: a pipe, a FIFO, a socket, standard input as it stands, anything
// that will not be mapped; and any source read in order through a read
// function, as the media of an EWF set is. Block reads land behind the
// window in the window's block, each taking what has arrived.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "out.hpp"
#include "progress.hpp"
#include "source.hpp"
#include "window.hpp"

ssize_t read_fd(void* ctx, unsigned char* dst, std::size_t n) {
    return ::read(static_cast<image*>(ctx)->fd, dst, n);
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

// buf holds image bytes [got - vend, got), the window at pos - 1 at woff
// (at the start, pos is 0 and nothing is held). Makes the window at pos
// whole, reading behind what is there. Each read takes what arrives, so
// the hits of a stream that pauses go out before pstfind waits for more.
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
        // The bytes before a failed read have all been scanned.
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
