// Opening an image: which kind of source a path names, and handing the
// window to it (see source.hpp for the kinds).
#include "image.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ewf.hpp"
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
    int fd;
    // A FIFO's open waits for a writer; a signal meanwhile is acted on.
    while ((fd = ::open(path, O_RDONLY | O_CLOEXEC)) < 0 && errno == EINTR)
        checkpoint(0);
    if (fd < 0)
        return false;
    switch (is_regular(fd) ? ewf_detect(fd) : ewf_kind::none) {
    case ewf_kind::ewf1:
        ::close(fd);
        return start_ewf(img, path, why);
    case ewf_kind::unsupported:
        ::close(fd);
        why = "an EWF format that pstfind cannot read (Ex01, L01 and Lx01 are not supported)";
        return false;
    case ewf_kind::none:
        break;
    }
    if (find_split_set(img, path, why)) {
        ::close(fd);
        if (!why.empty() || start_mapped(img))
            return why.empty();
        why = "cannot map piece " + std::string(path);
        return false;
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

bool view_image(image& img, std::uint64_t pos) {
    switch (img.how) {
    case image::kind::mapped: return view_mapped(img, pos);
    case image::kind::ewf: return view_ewf(img, pos);
    case image::kind::stream: break;
    }
    return view_stream(img, pos);
}

void check_image(const image& img) {
    if (img.how == image::kind::mapped)
        check_mapped(img);
}

void close_image(image& img) {
    if (img.how == image::kind::mapped)
        close_mapped(img);
    close_ewf(img);
    if (img.fd >= 0)
        ::close(img.fd);
    img.fd = -1;
}
