#include "filesystems/files.hpp"

#include <malloc.h>
#include <tsk/libtsk.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "evidence/image.hpp"
#include "io/lazy.hpp"
#include "io/progress.hpp"

// Loaded when --files is first used (see lazy.hpp): libtsk and the
// libraries it brings took 8 MiB of every run's memory and 46 shared
// objects to load where no file system is read.
#define TSK(fn) LAZY(PSTFIND_TSK_LIB, fn)

namespace {

// libtsk reads the image through this: its own header first, as
// tsk_img_open_external requires, then pstfind's reader.
struct tsk_source {
    TSK_IMG_INFO info;
    const image* img;
};

ssize_t read_source(TSK_IMG_INFO* info, TSK_OFF_T off, char* buf, size_t len) {
    const image& img = *reinterpret_cast<tsk_source*>(info)->img;
    if (off < 0 || static_cast<std::uint64_t>(off) >= img.size)
        return len == 0 ? 0 : -1;
    const auto pos = static_cast<std::uint64_t>(off);
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(len, img.size - pos));
    const std::size_t got = img.read_at(img, pos, reinterpret_cast<unsigned char*>(buf), n);
    return got == 0 && n != 0 ? -1 : static_cast<ssize_t>(got);
}

void close_source(TSK_IMG_INFO* info) { delete reinterpret_cast<tsk_source*>(info); }
void describe_source(TSK_IMG_INFO*, FILE*) {}

// libtsk's last error, on one line.
std::string tsk_why() {
    std::string why = TSK(tsk_error_get)() != nullptr ? TSK(tsk_error_get)() : "not recognised";
    std::replace(why.begin(), why.end(), '\n', ' ');
    while (!why.empty() && why.back() == ' ')
        why.pop_back();
    TSK(tsk_error_reset)();
    return why;
}

// A stretch of a file's data on the disk, in the file system's blocks.
struct run_entry {
    std::uint64_t first = 0;       // its first block
    std::uint64_t count = 0;       // blocks
    std::uint64_t file_block = 0;  // its offset in the file, in blocks
    std::uint32_t file = 0;        // the file, in file_system::files
    bool deleted = false;
};

struct file_entry {
    std::uint64_t inode = 0;
    std::uint64_t size = 0;  // of the attribute: the file's size, or its stream's
    std::uint32_t path_at = 0, path_len = 0;  // in file_system::paths
    // The attribute (stream) whose runs these are, to find it again.
    std::uint32_t attr_type = 0;
    std::uint16_t attr_id = 0;
};

struct file_system {
    TSK_FS_INFO* fs = nullptr;
    std::uint64_t offset = 0, end = 0;  // its bytes in the image
    std::uint64_t block_size = 0;
    std::string type;
    bool in_partition = false;
    std::uint64_t partition = 0, part_start = 0;
    bool partial = false;  // the walk stopped short: a block no file claims is of unknown state
    std::vector<run_entry> runs;   // by first block
    std::vector<std::uint64_t> reach;  // reach[i]: the furthest end of runs[0..i], to find runs that overlap
    std::vector<file_entry> files;
    std::string paths;
    // FAT and exFAT: the first sector of cluster 2 and the sectors in a
    // cluster, from the boot sector (0: not known), to place a deleted
    // file's first cluster where libtsk's guess of its chain fails.
    std::uint64_t first_cluster_sector = 0, cluster_sectors = 0;
};

struct partition_entry {
    std::uint64_t number = 0, start_sector = 0, first = 0, end = 0;  // end: past its last byte
    std::string unread;  // why its file system could not be read, when it could not
};

// A compressed file: its first run's image position, and where it is
// indexed.
struct compressed_entry {
    std::uint64_t position = 0;
    std::uint32_t system = 0;  // in file_map::state::systems
    std::uint32_t file = 0;    // in file_system::files
    bool deleted = false;
};

// Whether a hit was located in something that could not be read, and
// whether that was said: none, a hit, said.
enum : std::uint8_t { NOT_HIT, HIT, SAID };

// Names as fls prints them: control characters as '^'.
std::string printable_name(const char* s) {
    std::string out(s);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '^';
    return out;
}

}  // namespace

struct file_map::state {
    TSK_IMG_INFO* img = nullptr;
    TSK_VS_INFO* vs = nullptr;
    std::string path;  // the image's, for messages
    std::vector<partition_entry> partitions;
    std::vector<file_system> systems;
    std::vector<compressed_entry> compressed;  // by position, once open
    // A file system that cannot be read is said from its first hit on: an
    // empty partition (Windows' reserved one) has none, and is no failure.
    // One flag for each partition, and one for an image with neither a
    // table nor a file system read (unread says why).
    std::unique_ptr<std::atomic<std::uint8_t>[]> partition_hit;
    mutable std::atomic<std::uint8_t> image_hit{NOT_HIT};
    std::string unread;
    mutable std::atomic<bool> any_hit{false};
    std::uint64_t used = 0;  // bytes the finished file systems' indexes hold
    std::uint64_t bound = FILE_INDEX_BOUND;
    bool bound_reached = false;
    // libtsk keeps caches per image and file system: its calls after the
    // walk (a block's allocation) are made one at a time.
    mutable std::mutex tsk;

    ~state() {
        for (file_system& f : systems)
            TSK(tsk_fs_close)(f.fs);
        if (vs != nullptr)
            TSK(tsk_vs_close)(vs);
        if (img != nullptr)
            TSK(tsk_img_close)(img);
    }
};

namespace {

struct walk {
    file_system& fsys;
    std::uint32_t system;  // its number in state::systems
    std::vector<compressed_entry>& compressed;
    std::size_t compressed_before;  // its capacity before, counted in used_before
    std::uint64_t used_before, bound;
    progress_phase& shown;      // what the display says is being read
    std::uint64_t visited = 0;  // names, for the display
    bool full = false;
    bool too_many_compressed = false;

    std::uint64_t used() const {
        return used_before + fsys.runs.capacity() * sizeof(run_entry) + fsys.files.capacity() * sizeof(file_entry) +
               fsys.paths.capacity() + (compressed.capacity() - compressed_before) * sizeof(compressed_entry);
    }
};

// The suffix fls gives a named data stream of a file (":name").
std::string stream_suffix(const TSK_FS_ATTR* a) {
    if (a->type != TSK_FS_ATTR_TYPE_NTFS_DATA || a->name == nullptr || a->name[0] == '\0' ||
        std::strcmp(a->name, "$Data") == 0)
        return "";
    std::string suffix(1, ':');
    suffix += printable_name(a->name);
    return suffix;
}

void add_file(walk& w, std::uint64_t inode, const std::string& path, const TSK_FS_ATTR& a) {
    file_system& f = w.fsys;
    f.files.push_back({inode, static_cast<std::uint64_t>(std::max<TSK_OFF_T>(a.size, 0)),
                       static_cast<std::uint32_t>(f.paths.size()), static_cast<std::uint32_t>(path.size()),
                       static_cast<std::uint32_t>(a.type), a.id});
    f.paths += path;
}

// A compressed attribute's bytes are not on the disk as they are: its
// first run's position is kept, for its contents to be read through the
// file system (compressed_file.hpp).
void note_compressed(walk& w, const TSK_FS_ATTR& a, const TSK_FS_ATTR_RUN& first, bool deleted) {
    if ((a.flags & TSK_FS_ATTR_COMP) == 0)
        return;
    if (w.compressed.size() == MOST_COMPRESSED_FILES) {
        w.too_many_compressed = true;
        return;
    }
    const file_system& f = w.fsys;
    w.compressed.push_back({f.offset + first.addr * f.block_size, w.system,
                            static_cast<std::uint32_t>(f.files.size() - 1), deleted});
}

// FAT keeps no map of a deleted file's clusters: libtsk guesses that they
// follow one another from the first, and where that runs past the end of
// the volume its guess fails, leaving a run that lies nowhere. The first
// cluster, which the directory entry names, is still the file's, as fls
// -d lists it: that one is indexed, the rest of its runs unknown.
bool guess_failed(const file_system& f, const TSK_FS_FILE& file, const TSK_FS_ATTR& a, run_entry& first) {
    if (f.cluster_sectors == 0 || (file.meta->flags & TSK_FS_META_FLAG_ALLOC) != 0 ||
        file.meta->content_len < sizeof(TSK_DADDR_T) || file.meta->content_ptr == nullptr)
        return false;
    TSK_DADDR_T cluster = 0;
    std::memcpy(&cluster, file.meta->content_ptr, sizeof cluster);
    const std::uint64_t blocks = static_cast<std::uint64_t>(f.fs->block_count);
    if (cluster < 2 || (cluster - 2) > (blocks - f.first_cluster_sector) / f.cluster_sectors)
        return false;
    first = {f.first_cluster_sector + (cluster - 2) * f.cluster_sectors, f.cluster_sectors, 0, 0, true};
    if (first.first + first.count > blocks)
        return false;
    const TSK_FS_ATTR_RUN* r = a.nrd.run;
    while (r != nullptr && (r->len == 0 || (r->flags & TSK_FS_ATTR_RUN_FLAG_FILLER) != 0))
        r = r->next;
    if (r == nullptr || r->addr != first.first)
        return true;
    for (; r != nullptr; r = r->next)
        if (r->addr > blocks || r->len > blocks - r->addr)
            return true;
    return false;
}

// ext2/3's indirect blocks and ext4's extent tree: the file system's map of
// a file's blocks, not its data. libtsk 4.11 gives an extent tree's block a
// run thousands of blocks long, which would name its file for the hits in
// every file laid out after it.
bool is_map_of_blocks(const TSK_FS_ATTR& a) {
    return a.type == TSK_FS_ATTR_TYPE_UNIX_INDIR || a.type == TSK_FS_ATTR_TYPE_UNIX_EXTENT;
}

// Each name's data runs, indexed; a deleted name whose metadata entry is
// now another file's is left to that file's own name.
TSK_WALK_RET_ENUM index_file(TSK_FS_FILE* file, const char* parent, void* ctx) {
    walk& w = *static_cast<walk*>(ctx);
    // A checkpoint too: a stop signal is acted on during a long walk.
    w.shown.step(++w.visited);
    if (file->name == nullptr || file->meta == nullptr || TSK_FS_ISDOT(file->name->name))
        return TSK_WALK_CONT;
    const bool name_alloc = (file->name->flags & TSK_FS_NAME_FLAG_ALLOC) != 0;
    const bool meta_alloc = (file->meta->flags & TSK_FS_META_FLAG_ALLOC) != 0;
    if (!name_alloc && meta_alloc)
        return TSK_WALK_CONT;
    std::string path(1, '/');
    path += printable_name(parent);
    path += printable_name(file->name->name);
    const int count = TSK(tsk_fs_file_attr_getsize)(file);
    for (int i = 0; i < count; ++i) {
        const TSK_FS_ATTR* a = TSK(tsk_fs_file_attr_get_idx)(file, i);
        if (a == nullptr || (a->flags & TSK_FS_ATTR_NONRES) == 0 || is_map_of_blocks(*a))
            continue;
        if (run_entry first; guess_failed(w.fsys, *file, *a, first)) {
            add_file(w, file->meta->addr, path, *a);
            first.file = static_cast<std::uint32_t>(w.fsys.files.size() - 1);
            w.fsys.runs.push_back(first);
            continue;
        }
        bool named = false;
        for (const TSK_FS_ATTR_RUN* r = a->nrd.run; r != nullptr; r = r->next) {
            if (r->len == 0 || (r->flags & (TSK_FS_ATTR_RUN_FLAG_FILLER | TSK_FS_ATTR_RUN_FLAG_SPARSE)) != 0)
                continue;
            if (!named) {
                add_file(w, file->meta->addr, path + stream_suffix(a), *a);
                note_compressed(w, *a, *r, !meta_alloc);
                named = true;
            }
            w.fsys.runs.push_back({r->addr, r->len, r->offset, static_cast<std::uint32_t>(w.fsys.files.size() - 1),
                                   !meta_alloc});
        }
    }
    if (w.used() > w.bound) {
        w.full = true;
        return TSK_WALK_STOP;
    }
    return TSK_WALK_CONT;
}

void say_unread(const char* path, const std::string& what, const std::string& why) {
    std::fprintf(stderr, "Failed to read %s of %s: %s; its hits are given without files\n", what.c_str(), path,
                 why.c_str());
}

std::string partition_name(const file_system& f) {
    return f.in_partition ? "the file system of partition " + std::to_string(f.partition) + " (sector " +
                                std::to_string(f.part_start) + ")"
                          : "the file system";
}

// Walks f's tree once and sorts its runs.
void index_file_system(file_map::state& s, file_system& f, const char* path) {
    // The files are counted as they come; how many there are is not known
    // before the walk.
    progress_phase reading("reading the " + f.type + " file system" +
                               (f.in_partition ? " of partition " + std::to_string(f.partition) + " (sector " +
                                                     std::to_string(f.part_start) + ")"
                                               : ""),
                           0, "files");
    walk w{f, static_cast<std::uint32_t>(s.systems.size() - 1), s.compressed, s.compressed.capacity(), s.used, s.bound,
           reading};
    TSK(tsk_error_reset)();
    const auto flags = static_cast<TSK_FS_DIR_WALK_FLAG_ENUM>(TSK_FS_DIR_WALK_FLAG_ALLOC | TSK_FS_DIR_WALK_FLAG_UNALLOC |
                                                              TSK_FS_DIR_WALK_FLAG_RECURSE);
    const bool failed = TSK(tsk_fs_dir_walk)(f.fs, f.fs->root_inum, flags, index_file, &w) != 0;
    if (w.full) {
        f.partial = true;
        s.bound_reached = true;
        std::fprintf(stderr,
                     "The file index reached its bound of %llu MiB in %s of %s: hits in files not indexed are given "
                     "without files\n",
                     static_cast<unsigned long long>(s.bound >> 20), partition_name(f).c_str(), path);
    } else if (failed) {
        f.partial = true;
        std::fprintf(stderr, "Failed to read all of %s of %s: %s; hits in files not reached are given without files\n",
                     partition_name(f).c_str(), path, tsk_why().c_str());
    }
    if (w.too_many_compressed)
        std::fprintf(stderr,
                     "More than %zu compressed files in %s of %s: the stores in those past them are not looked for\n",
                     MOST_COMPRESSED_FILES, partition_name(f).c_str(), path);
    std::sort(f.runs.begin(), f.runs.end(), [](const run_entry& a, const run_entry& b) { return a.first < b.first; });
    f.runs.shrink_to_fit();
    f.files.shrink_to_fit();
    f.paths.shrink_to_fit();
    f.reach.reserve(f.runs.size());
    std::uint64_t reach = 0;
    for (const run_entry& r : f.runs)
        f.reach.push_back(reach = std::max(reach, r.first + r.count));
    s.used = w.used() + f.reach.capacity() * sizeof(std::uint64_t);
}

// The clusters of a FAT or exFAT volume, in libtsk's blocks (its
// sectors), from its boot sector: where cluster 2 starts and how many
// sectors a cluster has.
void read_cluster_geometry(file_system& f) {
    if (!TSK_FS_TYPE_ISFAT(f.fs->ftype))
        return;
    unsigned char boot[512];
    if (TSK(tsk_fs_read)(f.fs, 0, reinterpret_cast<char*>(boot), sizeof boot) != sizeof boot)
        return;
    const auto u16 = [&](std::size_t at) { return std::uint64_t{boot[at]} | std::uint64_t{boot[at + 1]} << 8; };
    const auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
    std::uint64_t first = 0, sectors = 0;
    if (f.fs->ftype == TSK_FS_TYPE_EXFAT) {
        first = u32(0x58);  // the cluster heap's first sector
        sectors = boot[0x6D] < 26 ? std::uint64_t{1} << boot[0x6D] : 0;
    } else {
        const std::uint64_t sector = u16(0x0B);
        const std::uint64_t fat_sectors = u16(0x16) != 0 ? u16(0x16) : u32(0x24);
        const std::uint64_t root_sectors = sector != 0 ? (u16(0x11) * 32 + sector - 1) / sector : 0;
        first = u16(0x0E) + boot[0x10] * fat_sectors + root_sectors;
        sectors = boot[0x0D];
    }
    if (sectors == 0 || first >= static_cast<std::uint64_t>(f.fs->block_count))
        return;
    f.first_cluster_sector = first;
    f.cluster_sectors = sectors;
}

void add_file_system(file_map::state& s, TSK_FS_INFO* fs, const partition_entry* part, const char* path) {
    file_system& f = s.systems.emplace_back();
    f.fs = fs;
    f.offset = static_cast<std::uint64_t>(fs->offset);
    f.block_size = fs->block_size;
    f.end = f.offset + static_cast<std::uint64_t>(fs->block_count) * f.block_size;
    f.type = TSK(tsk_fs_type_toname)(fs->ftype);
    read_cluster_geometry(f);
    if (part != nullptr) {
        f.in_partition = true;
        f.partition = part->number;
        f.part_start = part->start_sector;
    }
    if (s.bound_reached) {
        f.partial = true;
        return;
    }
    index_file_system(s, f, path);
}

// The partitions of the volume system, and the file system of each that
// holds one.
void open_partitions(file_map::state& s, const char* path) {
    for (TSK_PNUM_T i = 0; i < s.vs->part_count; ++i) {
        const TSK_VS_PART_INFO* p = TSK(tsk_vs_part_get)(s.vs, i);
        if (p == nullptr || (p->flags & TSK_VS_PART_FLAG_ALLOC) == 0)
            continue;
        const std::uint64_t sector = s.vs->block_size;
        s.partitions.push_back({p->addr, p->start, p->start * sector, (p->start + p->len) * sector, {}});
    }
    for (TSK_PNUM_T i = 0; i < s.vs->part_count; ++i) {
        const TSK_VS_PART_INFO* p = TSK(tsk_vs_part_get)(s.vs, i);
        if (p == nullptr || (p->flags & TSK_VS_PART_FLAG_ALLOC) == 0)
            continue;
        partition_entry& part = *std::find_if(s.partitions.begin(), s.partitions.end(),
                                                    [&](const partition_entry& e) { return e.number == p->addr; });
        TSK(tsk_error_reset)();
        TSK_FS_INFO* fs = TSK(tsk_fs_open_vol)(p, TSK_FS_TYPE_DETECT);
        if (fs == nullptr) {
            part.unread = tsk_why();
            continue;
        }
        add_file_system(s, fs, &part, path);
    }
    s.partition_hit = std::make_unique<std::atomic<std::uint8_t>[]>(s.partitions.size());
}

}  // namespace

const char* byte_state_name(byte_state s) noexcept {
    switch (s) {
    case byte_state::allocated: return "allocated";
    case byte_state::deleted: return "deleted";
    case byte_state::unallocated: return "unallocated";
    case byte_state::unknown: break;
    }
    return "-";
}

file_map::file_map() : s_(std::make_unique<state>()) {}
file_map::~file_map() = default;

void file_map::close() {
    s_ = std::make_unique<state>();
    // libtsk's and the index's many small allocations go back to the heap
    // only; the pages they leave free go back to the system here.
    ::malloc_trim(0);
}

void file_map::open(const image& img, std::uint64_t bound) {
    // Each file system's walk stands in for it, with its own count.
    const progress_phase reading("reading the partitions and file systems");
    s_->bound = bound;
    s_->path = img.path;
    open_volumes(img);
    // In the order the scan meets them; allocated files first where a
    // deleted file's first cluster is now another's.
    std::vector<compressed_entry>& c = s_->compressed;
    std::stable_sort(c.begin(), c.end(), [](const compressed_entry& a, const compressed_entry& b) {
        return a.position != b.position ? a.position < b.position : !a.deleted && b.deleted;
    });
    // A file of several names (hard links) is read once.
    const auto same_file = [&](const compressed_entry& a, const compressed_entry& b) {
        const file_entry& x = s_->systems[a.system].files[a.file];
        const file_entry& y = s_->systems[b.system].files[b.file];
        return a.position == b.position && a.system == b.system && x.inode == y.inode && x.attr_type == y.attr_type &&
               x.attr_id == y.attr_id;
    };
    c.erase(std::unique(c.begin(), c.end(), same_file), c.end());
}

void file_map::open_volumes(const image& img) {
    if (!img.positional || img.read_at == nullptr) {
        say_unread(img.path, "the partitions and file systems", "it is read as a stream");
        return;
    }
    auto* src = new tsk_source{};
    src->img = &img;
    s_->img = TSK(tsk_img_open_external)(src, static_cast<TSK_OFF_T>(img.size), 512, read_source, close_source,
                                    describe_source);
    if (s_->img == nullptr) {
        delete src;
        say_unread(img.path, "the partitions and file systems", tsk_why());
        return;
    }
    TSK(tsk_error_reset)();
    s_->vs = TSK(tsk_vs_open)(s_->img, 0, TSK_VS_TYPE_DETECT);
    if (s_->vs != nullptr) {
        open_partitions(*s_, img.path);
        return;
    }
    // No partition table: the image may be one file system.
    TSK(tsk_error_reset)();
    TSK_FS_INFO* fs = TSK(tsk_fs_open_img)(s_->img, 0, TSK_FS_TYPE_DETECT);
    if (fs == nullptr) {
        s_->unread = tsk_why();  // said from the first hit on (take_unread_messages)
        return;
    }
    add_file_system(*s_, fs, nullptr, img.path);
}

namespace {

// The run of f that holds block b: an allocated file's before a deleted
// one's; nullptr when none does.
const run_entry* claiming_run(const file_system& f, std::uint64_t b) {
    auto it = std::upper_bound(f.runs.begin(), f.runs.end(), b,
                               [](std::uint64_t v, const run_entry& r) { return v < r.first; });
    const run_entry* found = nullptr;
    for (auto i = static_cast<std::size_t>(it - f.runs.begin()); i-- > 0 && f.reach[i] > b;) {
        const run_entry& r = f.runs[i];
        if (b >= r.first + r.count)
            continue;
        if (!r.deleted)
            return &r;
        if (found == nullptr)
            found = &r;
    }
    return found;
}

// The file of run r, which holds image position pos, in p.
void name_file(const file_system& f, const run_entry& r, std::uint64_t pos, file_place& p) {
    const file_entry& e = f.files[r.file];
    p.in_file = true;
    p.path = f.paths.substr(e.path_at, e.path_len);
    p.inode = e.inode;
    p.file_size = e.size;
    p.run_file_offset = r.file_block * f.block_size;
    p.run_img_offset = f.offset + r.first * f.block_size;
    p.run_len = r.count * f.block_size;
    p.file_offset = p.run_file_offset + (pos - p.run_img_offset);
    p.state = r.deleted ? byte_state::deleted : byte_state::allocated;
}

// The runs that are the first of their file and start at block b, the
// allocated files' first: a deleted file's clusters are often another
// deleted file's too, one written over the other.
std::vector<const run_entry*> runs_starting_at(const file_system& f, std::uint64_t b) {
    auto it = std::upper_bound(f.runs.begin(), f.runs.end(), b,
                               [](std::uint64_t v, const run_entry& r) { return v < r.first; });
    std::vector<const run_entry*> found;
    for (auto i = static_cast<std::size_t>(it - f.runs.begin()); i-- > 0 && f.runs[i].first == b;)
        if (f.runs[i].file_block == 0)
            found.push_back(&f.runs[i]);
    std::stable_sort(found.begin(), found.end(),
                     [](const run_entry* x, const run_entry* y) { return !x->deleted && y->deleted; });
    return found;
}

}  // namespace

namespace {

// The size of the data of the file of run r in f (its stream's, on NTFS);
// 0 when its record cannot be read again.
std::uint64_t size_of(const file_system& f, const run_entry& r, std::mutex& tsk) {
    const file_entry& e = f.files[r.file];
    const std::lock_guard<std::mutex> one_at_a_time(tsk);
    TSK(tsk_error_reset)();
    TSK_FS_FILE* file = TSK(tsk_fs_file_open_meta)(f.fs, nullptr, e.inode);
    if (file == nullptr)
        return 0;
    const TSK_FS_ATTR* a = TSK(tsk_fs_file_attr_get_type)(file, static_cast<TSK_FS_ATTR_TYPE_ENUM>(e.attr_type),
                                                          e.attr_id, 1);
    const std::uint64_t size = a != nullptr ? static_cast<std::uint64_t>(std::max<TSK_OFF_T>(a->size, 0)) : 0;
    TSK(tsk_fs_file_close)(file);
    return size;
}

// Of the files that begin at block b of f, the one a store's header that
// declares store_size bytes lies at the start of: one of that size, else
// the first (allocated files first), as the carve follows them.
const run_entry* store_file(const file_system& f, std::uint64_t b, std::uint64_t store_size, std::mutex& tsk) {
    const std::vector<const run_entry*> starting = runs_starting_at(f, b);
    if (starting.size() > 1)
        for (const run_entry* r : starting)
            if (size_of(f, *r, tsk) == store_size)
                return r;
    return starting.empty() ? nullptr : starting.front();
}

// Notes a hit in something that could not be read, for it to be said.
void note_hit(std::atomic<std::uint8_t>& flag, std::atomic<bool>& any) {
    std::uint8_t was = NOT_HIT;
    if (flag.compare_exchange_strong(was, HIT))
        any.store(true);
}

}  // namespace

file_place file_map::locate(std::uint64_t pos, std::uint64_t store_size) const {
    file_place p;
    p.located = true;
    const state& s = *s_;
    for (std::size_t i = 0; i < s.partitions.size(); ++i) {
        const partition_entry& part = s.partitions[i];
        if (pos >= part.first && pos < part.end) {
            p.in_partition = true;
            p.partition = part.number;
            p.part_start = part.start_sector;
            if (!part.unread.empty())
                note_hit(s.partition_hit[i], s.any_hit);
            break;
        }
    }
    const auto f = std::find_if(s.systems.begin(), s.systems.end(),
                                [&](const file_system& x) { return pos >= x.offset && pos < x.end; });
    if (f == s.systems.end()) {
        // Outside every partition of a table that was read: no one's.
        if (s.vs != nullptr && !p.in_partition)
            p.state = byte_state::unallocated;
        if (!s.unread.empty())
            note_hit(s.image_hit, s.any_hit);
        return p;
    }
    p.fs = f->type;
    p.volume = static_cast<std::uint64_t>(f - s.systems.begin()) + 1;
    const std::uint64_t rel = pos - f->offset;
    const std::uint64_t block = rel / f->block_size;
    // An allocated file holds the bytes as they are now; among deleted
    // ones, the one a store's header begins and fits.
    const run_entry* r = claiming_run(*f, block);
    if (r != nullptr && r->deleted && store_size != 0 && rel % f->block_size == 0)
        if (const run_entry* fits = store_file(*f, block, store_size, s.tsk))
            r = fits;
    if (r != nullptr) {
        name_file(*f, *r, pos, p);
        return p;
    }
    if (f->partial)
        return p;
    // No file claims it: the file system's own structures, or free space.
    const std::lock_guard<std::mutex> one_at_a_time(s.tsk);
    const TSK_FS_BLOCK_FLAG_ENUM flags = f->fs->block_getflags(f->fs, block);
    p.state = (flags & TSK_FS_BLOCK_FLAG_ALLOC) != 0 ? byte_state::allocated : byte_state::unallocated;
    return p;
}

namespace {

// A file opened by its metadata address, closed with its scope.
struct open_file {
    TSK_FS_FILE* file;
    open_file(TSK_FS_INFO* fs, std::uint64_t inode) : file(TSK(tsk_fs_file_open_meta)(fs, nullptr, inode)) {}
    ~open_file() {
        if (file != nullptr)
            TSK(tsk_fs_file_close)(file);
    }
    open_file(const open_file&) = delete;
    open_file& operator=(const open_file&) = delete;
};

// The runs of attribute a of a file in f, up to byte want, joined where
// one follows on from the other in the file and on the image.
bool runs_of(const file_system& f, const TSK_FS_ATTR& a, std::uint64_t want, std::vector<byte_run>& out,
             std::string& why) {
    for (const TSK_FS_ATTR_RUN* r = a.nrd.run; r != nullptr; r = r->next) {
        const std::uint64_t at = r->offset * f.block_size;
        if (at >= want)
            break;
        if (r->len == 0 || (r->flags & TSK_FS_ATTR_RUN_FLAG_SPARSE) != 0)
            continue;
        // NTFS's filler stands for runs kept in a record that could not be
        // read; elsewhere it is a hole, which reads as zeros: ext4 keeps no
        // extent for a sparse file's blocks of zeros (mkfs.ext4 -d copies
        // files so), and libtsk fills the gap.
        if ((r->flags & TSK_FS_ATTR_RUN_FLAG_FILLER) != 0) {
            if (!TSK_FS_TYPE_ISNTFS(f.fs->ftype))
                continue;
            why = "part of its record's map of runs is missing";
            return false;
        }
        const byte_run run{at, f.offset + r->addr * f.block_size, std::min(r->len * f.block_size, want - at)};
        if (!out.empty() && out.back().file_offset + out.back().len == run.file_offset &&
            out.back().img_offset + out.back().len == run.img_offset) {
            out.back().len += run.len;
            continue;
        }
        if (out.size() == MOST_LAYOUT_RUNS) {
            why = "its data lies in more than " + std::to_string(MOST_LAYOUT_RUNS) + " runs";
            return false;
        }
        out.push_back(run);
    }
    return true;
}

}  // namespace

bool file_map::layout_at(std::uint64_t pos, std::size_t k, std::uint64_t want, file_layout& out, file_place& place,
                         std::string& why) const {
    why.clear();
    out = file_layout{};
    const state& s = *s_;
    const auto f = std::find_if(s.systems.begin(), s.systems.end(),
                                [&](const file_system& x) { return pos >= x.offset && pos < x.end; });
    if (f == s.systems.end() || (pos - f->offset) % f->block_size != 0)
        return false;
    const std::vector<const run_entry*> starting = runs_starting_at(*f, (pos - f->offset) / f->block_size);
    if (k >= starting.size())
        return false;
    const run_entry* r = starting[k];
    place = locate(pos);
    name_file(*f, *r, pos, place);
    if (r->deleted && !TSK_FS_TYPE_ISNTFS(f->fs->ftype)) {
        why = "a deleted file's runs are not kept on " + f->type;
        return false;
    }
    const file_entry& e = f->files[r->file];
    const std::lock_guard<std::mutex> one_at_a_time(s.tsk);
    TSK(tsk_error_reset)();
    const open_file file(f->fs, e.inode);
    if (file.file == nullptr) {
        why = "its record could not be read again: " + tsk_why();
        return false;
    }
    const TSK_FS_ATTR* a = TSK(tsk_fs_file_attr_get_type)(file.file, static_cast<TSK_FS_ATTR_TYPE_ENUM>(e.attr_type),
                                                          e.attr_id, 1);
    if (a == nullptr || (a->flags & TSK_FS_ATTR_NONRES) == 0) {
        why = "its data could not be found again in its record";
        return false;
    }
    if ((a->flags & (TSK_FS_ATTR_COMP | TSK_FS_ATTR_ENC)) != 0) {
        why = (a->flags & TSK_FS_ATTR_ENC) != 0 ? "its data is encrypted" : "its data is compressed";
        return false;
    }
    out.size = static_cast<std::uint64_t>(std::max<TSK_OFF_T>(a->size, 0));
    std::uint64_t held = out.size;
    if (TSK_FS_TYPE_ISNTFS(f->fs->ftype))
        held = std::min(held, static_cast<std::uint64_t>(std::max<TSK_OFF_T>(a->nrd.initsize, 0)));
    return runs_of(*f, *a, std::min(want, held), out.runs, why);
}

std::size_t file_map::compressed_files() const { return s_->compressed.size(); }

std::uint64_t file_map::compressed_position(std::size_t k) const { return s_->compressed[k].position; }

file_map::compressed_handle file_map::compressed_file_at(std::size_t k) const {
    const state& s = *s_;
    const compressed_entry& c = s.compressed[k];
    const file_system& f = s.systems[c.system];
    const file_entry& e = f.files[c.file];
    compressed_handle h;
    h.fs = f.fs;
    h.inode = e.inode;
    h.attr_type = e.attr_type;
    h.attr_id = e.attr_id;
    h.position = c.position;
    h.place = locate(c.position);
    // Its first run, indexed with the rest of its runs.
    const std::uint64_t block = (c.position - f.offset) / f.block_size;
    auto it = std::upper_bound(f.runs.begin(), f.runs.end(), block,
                               [](std::uint64_t v, const run_entry& r) { return v < r.first; });
    while (it != f.runs.begin() && (it - 1)->first == block && (it - 1)->file != c.file)
        --it;
    const run_entry first = it != f.runs.begin() && (it - 1)->first == block ? *(it - 1)
                                                                           : run_entry{block, 1, 0, c.file, c.deleted};
    name_file(f, first, c.position, h.place);
    h.place.volume = c.system + 1;
    h.place.file_offset = 0;
    h.place.compressed = true;
    return h;
}

std::mutex& file_map::library_lock() const { return s_->tsk; }

std::string file_map::take_unread_messages() const {
    const state& s = *s_;
    std::string lines;
    if (!s.any_hit.exchange(false))
        return lines;
    const auto said = [](std::atomic<std::uint8_t>& flag) {
        std::uint8_t was = HIT;
        return flag.compare_exchange_strong(was, SAID);
    };
    const auto line = [&](const std::string& what, const std::string& why) {
        lines += "Failed to read " + what + " of " + s.path + ": " + why + "; its hits are given without files\n";
    };
    for (std::size_t i = 0; i < s.partitions.size(); ++i)
        if (said(s.partition_hit[i]))
            line("the file system of partition " + std::to_string(s.partitions[i].number) + " (sector " +
                     std::to_string(s.partitions[i].start_sector) + ")",
                 s.partitions[i].unread);
    if (said(s.image_hit))
        line("a partition table or file system", s.unread);
    return lines;
}

std::string files_columns(const file_place& p) {
    std::string line;
    const auto column = [&](const std::string& v) { line += '\t' + (v.empty() ? std::string("-") : v); };
    column(p.in_partition ? std::to_string(p.partition) : "");
    column(p.in_partition ? std::to_string(p.part_start) : "");
    column(p.fs);
    column(p.in_file ? p.path : "");
    column(p.in_file ? std::to_string(p.inode) : "");
    column(p.in_file ? std::to_string(p.file_offset) : "");
    column(p.state == byte_state::unknown ? "" : byte_state_name(p.state));
    column(p.compressed ? "compressed" : "as-is");
    return line;
}
