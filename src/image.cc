// Opening an image: which kind of source a path names (see source.hpp for
// the kinds).
#include "image.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ewf.hpp"
#include "out.hpp"
#include "progress.hpp"
#include "source.hpp"
#include "window.hpp"

namespace {

// Only a file is taken for an evidence container: a device is a disk, and
// is scanned as one whatever its first bytes are.
bool is_regular(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// A descriptor that is already open: read at any position when it is a
// file or device standing at its first byte and long enough to hold a
// window (a file too short for that is read in order, so that one whose
// size is not its length, as in /proc, is still read to its end); a
// stream otherwise.
void start_fd(image& img, int fd) {
    const std::uint64_t size = file_length(fd);
    if (size >= WSIZE && ::lseek(fd, 0, SEEK_CUR) == 0)
        open_file_source(img, fd, size);
    else
        open_stream_source(img, fd);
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
    int fd;
    // A FIFO's open waits for a writer; a signal meanwhile is acted on.
    while ((fd = ::open(path, O_RDONLY | O_CLOEXEC)) < 0 && errno == EINTR)
        checkpoint(0);
    if (fd < 0)
        return false;
    std::size_t readable = 0;
    switch (is_regular(fd) ? ewf_detect(fd, &readable) : ewf_kind::none) {
    case ewf_kind::ewf1:
        ::close(fd);
        return open_ewf_source(img, path, why);
    case ewf_kind::unsupported:
        ::close(fd);
        why = "an EWF format that pstfind cannot read (Ex01, L01 and Lx01 are not supported)";
        return false;
    case ewf_kind::unreadable:
        // What it is cannot be told, and a read that fails once may succeed
        // the next time: an EWF segment scanned as raw bytes would give
        // wrong positions with status 0. A read failure, at its byte.
        fail_read(path, readable);
    case ewf_kind::none:
        break;
    }
    if (open_split_source(img, path, why)) {
        ::close(fd);
        return why.empty();
    }
    start_fd(img, fd);
    return true;
}

void attach_image(image& img, int fd, const char* path) {
    img = image{};
    img.path = path;
    open_stream_source(img, fd);
}

void attach_reader(image& img, read_fn rd, void* ctx, const char* path) {
    img = image{};
    img.path = path;
    open_reader_source(img, rd, ctx);
}

bool image_length(const image& img, std::uint64_t& length) {
    if (img.positional) {
        length = img.size;
        return true;
    }
    if (img.fd < 0 || !is_regular(img.fd) || ::lseek(img.fd, 0, SEEK_CUR) != 0)
        return false;
    length = file_length(img.fd);
    return true;
}

void close_image(image& img) {
    if (img.close != nullptr)
        img.close(img);
    img.close = nullptr;
    img.state = nullptr;
    img.fd = -1;
}

std::uint64_t aligned_unit_end(const image& img, std::uint64_t pos) {
    const std::uint64_t end = pos - pos % img.unit + img.unit;
    return end < img.size ? end : img.size;
}

const char* unreadable_reason(int err) {
    return err == EBADMSG ? "a chunk whose checksum fails" : std::strerror(err);
}
