// A file system for tests whose files fail as disks and network file
// systems do:
//
// - /out takes every write and fails every close with EIO: the way a
//   network file system reports data that its server refused only when the
//   file is closed;
// - /image is an image of FUSE_IMAGE_SIZE bytes (environment) that reads
//   as zeros with a header every 1000 bytes, and whose reads fail with EIO
//   from byte FUSE_IMAGE_FAIL_AT on, as a bad sector does. Reads go straight
//   to the file system (direct_io), so a read that reaches the bad byte
//   returns the bytes before it, and the next fails exactly there.
//
//   fuse_fail -f -s MOUNTPOINT
//
// Runs in the foreground until SIGTERM, then unmounts.
#define FUSE_USE_VERSION 31
#include <fuse.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char OUT_PATH[] = "/out";
constexpr char IMAGE_PATH[] = "/image";
off_t out_size = 0;
std::uint64_t image_size = 0;
std::uint64_t image_fail_at = 0;

constexpr unsigned char HEADER[] = {'!', 'B', 'D', 'N', 1, 2, 3, 4, 'S', 'M', 23, 0};
constexpr std::uint64_t HEADER_EVERY = 1000;

int get_attributes(const char* path, struct stat* st, fuse_file_info*) {
    std::memset(st, 0, sizeof *st);
    if (std::strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    st->st_nlink = 1;
    if (std::strcmp(path, OUT_PATH) == 0) {
        st->st_mode = S_IFREG | 0666;
        st->st_size = out_size;
        return 0;
    }
    if (std::strcmp(path, IMAGE_PATH) == 0) {
        st->st_mode = S_IFREG | 0444;
        st->st_size = static_cast<off_t>(image_size);
        return 0;
    }
    return -ENOENT;
}

int open_file(const char* path, fuse_file_info* fi) {
    if (std::strcmp(path, IMAGE_PATH) == 0) {
        fi->direct_io = 1;
        return 0;
    }
    return std::strcmp(path, OUT_PATH) == 0 ? 0 : -ENOENT;
}

// O_TRUNC arrives as a truncate before the open.
int truncate_file(const char*, off_t length, fuse_file_info*) {
    out_size = length;
    return 0;
}

int write_file(const char*, const char*, std::size_t n, off_t at, fuse_file_info*) {
    if (const off_t end = at + static_cast<off_t>(n); end > out_size)
        out_size = end;
    return static_cast<int>(n);
}

int read_file(const char* path, char* dst, std::size_t n, off_t at, fuse_file_info*) {
    if (std::strcmp(path, IMAGE_PATH) != 0)
        return -EIO;
    const auto from = static_cast<std::uint64_t>(at);
    if (from >= image_fail_at && from < image_size)
        return -EIO;
    const std::uint64_t end = std::min({from + n, image_size, image_fail_at});
    if (end <= from)
        return 0;
    std::memset(dst, 0, end - from);
    for (std::uint64_t h = from / HEADER_EVERY * HEADER_EVERY; h < end; h += HEADER_EVERY)
        for (std::size_t i = 0; i < sizeof HEADER; ++i)
            if (h + i >= from && h + i < end)
                dst[h + i - from] = static_cast<char>(HEADER[i]);
    return static_cast<int>(end - from);
}

// Called on every close(2) of a descriptor of a file.
int flush_file(const char* path, fuse_file_info*) { return std::strcmp(path, OUT_PATH) == 0 ? -EIO : 0; }

std::uint64_t from_env(const char* name) {
    const char* v = std::getenv(name);
    return v == nullptr ? 0 : std::strtoull(v, nullptr, 10);
}

}  // namespace

int main(int argc, char** argv) {
    image_size = from_env("FUSE_IMAGE_SIZE");
    image_fail_at = std::getenv("FUSE_IMAGE_FAIL_AT") != nullptr ? from_env("FUSE_IMAGE_FAIL_AT") : image_size;
    fuse_operations ops{};
    ops.getattr = get_attributes;
    ops.open = open_file;
    ops.truncate = truncate_file;
    ops.write = write_file;
    ops.read = read_file;
    ops.flush = flush_file;
    return fuse_main(argc, argv, &ops, nullptr);
}
