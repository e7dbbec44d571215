// A file system for tests with one file, /out, that takes every write and
// fails every close with EIO: the way a network file system reports data
// that its server refused only when the file is closed.
//
//   fuse_fail -f -s MOUNTPOINT
//
// Runs in the foreground until SIGTERM, then unmounts.
#define FUSE_USE_VERSION 31
#include <fuse.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr char FILE_PATH[] = "/out";
off_t size = 0;

int get_attributes(const char* path, struct stat* st, fuse_file_info*) {
    std::memset(st, 0, sizeof *st);
    if (std::strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    if (std::strcmp(path, FILE_PATH) != 0)
        return -ENOENT;
    st->st_mode = S_IFREG | 0666;
    st->st_nlink = 1;
    st->st_size = size;
    return 0;
}

int open_file(const char* path, fuse_file_info*) { return std::strcmp(path, FILE_PATH) == 0 ? 0 : -ENOENT; }

// O_TRUNC arrives as a truncate before the open.
int truncate_file(const char*, off_t length, fuse_file_info*) {
    size = length;
    return 0;
}

int write_file(const char*, const char*, std::size_t n, off_t at, fuse_file_info*) {
    if (const off_t end = at + static_cast<off_t>(n); end > size)
        size = end;
    return static_cast<int>(n);
}

// Called on every close(2) of a descriptor of the file.
int flush_file(const char*, fuse_file_info*) { return -EIO; }

}  // namespace

int main(int argc, char** argv) {
    fuse_operations ops{};
    ops.getattr = get_attributes;
    ops.open = open_file;
    ops.truncate = truncate_file;
    ops.write = write_file;
    ops.flush = flush_file;
    return fuse_main(argc, argv, &ops, nullptr);
}
