// A file system for tests whose files fail as disks and network file
// systems do:
//
// - /out takes every write and fails every close with EIO: the way a
//   network file system reports data that its server refused only when the
//   file is closed;
// - /image is an image of FUSE_IMAGE_SIZE bytes (environment) that reads
//   as zeros with a header every 1000 bytes, and whose reads fail with EIO
//   from byte FUSE_IMAGE_FAIL_AT on, as a bad sector does (for
//   FUSE_IMAGE_FAIL_LEN bytes, where given: bad sectors amid good ones). Reads go straight
//   to the file system (direct_io), so a read that reaches the bad byte
//   returns the bytes before it, and the next fails exactly there;
// - with FUSE_BACKING=DIR, every regular file DIR/NAME is /NAME too, read
//   only, and read through the page cache as on any disk file system: the
//   kernel reads ahead and asks for whole pages and folios. FUSE_BAD=
//   "NAME:FROM:LEN[,NAME:FROM:LEN...]" makes every read request of /NAME
//   that reaches [FROM, FROM + LEN) fail whole with EIO, as a disk fails the
//   whole request that reaches a bad sector; other requests are served from
//   the backing file. /out and /image hide backing files of those names.
//
//   fuse_fail -f -s MOUNTPOINT
//
// Runs in the foreground until SIGTERM, then unmounts.
#define FUSE_USE_VERSION 31
#include <fuse.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr char OUT_PATH[] = "/out";
constexpr char IMAGE_PATH[] = "/image";
off_t out_size = 0;
std::uint64_t image_size = 0;
std::uint64_t image_fail_at = 0;
std::uint64_t image_fail_end = 0;

constexpr unsigned char HEADER[] = {'!', 'B', 'D', 'N', 1, 2, 3, 4, 'S', 'M', 23, 0};
constexpr std::uint64_t HEADER_EVERY = 1000;

std::string backing;  // FUSE_BACKING, "" when unset

struct bad_stretch {
    std::string name;  // "/NAME"
    std::uint64_t from = 0, len = 0;
};
std::vector<bad_stretch> bad;

// The backing file that path ("/NAME") stands for, or "" when it has none.
std::string backing_path(const char* path) {
    if (backing.empty() || path[0] != '/' || path[1] == '\0' || std::strchr(path + 1, '/') != nullptr ||
        std::strcmp(path, OUT_PATH) == 0 || std::strcmp(path, IMAGE_PATH) == 0)
        return "";
    return backing + path;
}

bool reaches_bad(const char* path, std::uint64_t from, std::size_t n) {
    return std::any_of(bad.begin(), bad.end(), [&](const bad_stretch& b) {
        return b.name == path && from < b.from + b.len && b.from < from + n;
    });
}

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
    if (const std::string real = backing_path(path); !real.empty()) {
        struct stat real_st;
        if (::stat(real.c_str(), &real_st) != 0 || !S_ISREG(real_st.st_mode))
            return -ENOENT;
        st->st_mode = S_IFREG | 0444;
        st->st_size = real_st.st_size;
        st->st_mtim = real_st.st_mtim;
        return 0;
    }
    return -ENOENT;
}

int read_directory(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
    if (std::strcmp(path, "/") != 0)
        return -ENOTDIR;
    for (const char* name : {".", "..", OUT_PATH + 1, IMAGE_PATH + 1})
        fill(buf, name, nullptr, 0, fuse_fill_dir_flags{});
    if (backing.empty())
        return 0;
    DIR* d = ::opendir(backing.c_str());
    if (d == nullptr)
        return -errno;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = std::string("/") + e->d_name;
        struct stat st;
        if (!backing_path(name.c_str()).empty() && ::stat((backing + name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
            fill(buf, e->d_name, nullptr, 0, fuse_fill_dir_flags{});
    }
    ::closedir(d);
    return 0;
}

int open_file(const char* path, fuse_file_info* fi) {
    if (std::strcmp(path, IMAGE_PATH) == 0) {
        fi->direct_io = 1;
        return 0;
    }
    if (const std::string real = backing_path(path); !real.empty()) {
        if ((fi->flags & O_ACCMODE) != O_RDONLY)
            return -EACCES;
        const int fd = ::open(real.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return -errno;
        fi->fh = static_cast<std::uint64_t>(fd);
        return 0;
    }
    return std::strcmp(path, OUT_PATH) == 0 ? 0 : -ENOENT;
}

int release_file(const char* path, fuse_file_info* fi) {
    if (!backing_path(path).empty())
        ::close(static_cast<int>(fi->fh));
    return 0;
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

// A backing file's bytes, or EIO for the whole request when any of them
// is bad.
int read_backing(const char* path, char* dst, std::size_t n, off_t at, int fd) {
    if (reaches_bad(path, static_cast<std::uint64_t>(at), n))
        return -EIO;
    std::size_t done = 0;
    while (done < n) {
        const ssize_t r = ::pread(fd, dst + done, n - done, at + static_cast<off_t>(done));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return -errno;
        if (r == 0)
            break;
        done += static_cast<std::size_t>(r);
    }
    return static_cast<int>(done);
}

int read_file(const char* path, char* dst, std::size_t n, off_t at, fuse_file_info* fi) {
    if (!backing_path(path).empty())
        return read_backing(path, dst, n, at, static_cast<int>(fi->fh));
    if (std::strcmp(path, IMAGE_PATH) != 0)
        return -EIO;
    const auto from = static_cast<std::uint64_t>(at);
    if (from >= image_fail_at && from < image_fail_end && from < image_size)
        return -EIO;
    const std::uint64_t end = std::min({from + n, image_size, from < image_fail_at ? image_fail_at : image_size});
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

// FUSE_BAD: NAME:FROM:LEN, comma-separated; a NAME may hold colons.
bool parse_bad(const char* v) {
    const std::string all = v == nullptr ? "" : v;
    for (std::size_t at = 0; at < all.size();) {
        const std::size_t comma = std::min(all.find(',', at), all.size());
        const std::string item = all.substr(at, comma - at);
        at = comma + 1;
        const std::size_t c2 = item.rfind(':');
        const std::size_t c1 = c2 == std::string::npos || c2 == 0 ? std::string::npos : item.rfind(':', c2 - 1);
        if (c1 == std::string::npos || c1 == 0)
            return false;
        const std::string from = item.substr(c1 + 1, c2 - c1 - 1), len = item.substr(c2 + 1);
        if (from.empty() || len.empty() || from.find_first_not_of("0123456789") != std::string::npos ||
            len.find_first_not_of("0123456789") != std::string::npos)
            return false;
        bad_stretch b;
        b.name.assign("/").append(item, 0, c1);
        b.from = std::strtoull(from.c_str(), nullptr, 10);
        b.len = std::strtoull(len.c_str(), nullptr, 10);
        bad.push_back(b);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    image_size = from_env("FUSE_IMAGE_SIZE");
    image_fail_at = std::getenv("FUSE_IMAGE_FAIL_AT") != nullptr ? from_env("FUSE_IMAGE_FAIL_AT") : image_size;
    image_fail_end = std::getenv("FUSE_IMAGE_FAIL_LEN") != nullptr ? image_fail_at + from_env("FUSE_IMAGE_FAIL_LEN")
                                                                    : image_size;
    if (const char* dir = std::getenv("FUSE_BACKING"); dir != nullptr && *dir != '\0')
        backing = dir;
    if (!parse_bad(std::getenv("FUSE_BAD"))) {
        std::fprintf(stderr, "fuse_fail: FUSE_BAD is not NAME:FROM:LEN[,NAME:FROM:LEN...]: %s\n", std::getenv("FUSE_BAD"));
        return 2;
    }
    fuse_operations ops{};
    ops.getattr = get_attributes;
    ops.open = open_file;
    ops.truncate = truncate_file;
    ops.write = write_file;
    ops.read = read_file;
    ops.flush = flush_file;
    ops.readdir = read_directory;
    ops.release = release_file;
    return fuse_main(argc, argv, &ops, nullptr);
}
