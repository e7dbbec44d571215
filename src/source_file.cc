// Regular files and block devices: read at any position with pread, by as
// many threads as pay. A copy out of the page cache into a block that stays
// in the processor's cache runs at the same speed however the cache was
// filled; loads through a mapping of the file did not (a fifth of that
// speed on pages the kernel had just written, see bench/README.md).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "progress.hpp"
#include "source.hpp"

namespace {

std::size_t read_file_at(const image& img, std::uint64_t pos, unsigned char* dst, std::size_t n) {
    return read_fully(img.fd, pos, dst, n, pos);
}

void close_file(image& img) {
    if (img.fd >= 0)
        ::close(img.fd);
}

}  // namespace

std::size_t read_fully(int fd, std::uint64_t at, unsigned char* dst, std::size_t n, std::uint64_t pos) {
    std::size_t done = 0;
    while (done < n) {
        const ssize_t r = ::pread(fd, dst + done, n - done, static_cast<off_t>(at + done));
        if (r > 0) {
            done += static_cast<std::size_t>(r);
        } else if (r < 0 && errno == EINTR) {
            checkpoint_here(pos + done);
        } else {
            if (r == 0)
                errno = 0;  // the file is shorter than it was
            break;
        }
    }
    return done;
}

std::uint64_t file_length(int fd) {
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

void open_file_source(image& img, int fd, std::uint64_t size) {
    img.positional = true;
    img.size = size;
    img.fd = fd;
    img.read_at = read_file_at;
    img.close = close_file;
    img.block = FILE_BLOCK;
    img.most_threads = FILE_THREADS;
    // Twice the read-ahead: the threads read a few blocks apart, all going
    // forward.
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
}
