// Where a hit lies on the disk the image holds (--files): the partition,
// the file system, the file whose data holds the hit and the state of its
// bytes, read with The Sleuth Kit (libtsk) through the image's own reader,
// so that every kind of source read by position is read alike.
//
// Each file system's directory tree is walked once, before the scan, and
// the data runs of every file it names (allocated, deleted, and orphans)
// are kept in one index sorted by block, which every thread then reads
// without a lock. Looking each hit's block up lazily instead, as `ifind
// -d` does, walks every inode's runs for each hit: one pass over the
// metadata per hit, where the index pays one in all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "evidence/image.hpp"

struct TSK_FS_INFO;  // libtsk's, for compressed_file

// The index's bound: its runs and paths together. A file system whose
// walk reaches it is indexed only so far, which is said on standard error,
// and a hit in it that no indexed file claims is of unknown state.
inline constexpr std::uint64_t FILE_INDEX_BOUND = std::uint64_t{256} << 20;

enum class byte_state : std::uint8_t { unknown, allocated, deleted, unallocated };
const char* byte_state_name(byte_state s) noexcept;  // "-", "allocated", "deleted", "unallocated"

// Where one hit lies. Fields that do not apply are empty or absent.
struct file_place {
    bool located = false;      // looked up (--files)
    bool in_partition = false;
    std::uint64_t partition = 0;     // its number, as mmls numbers its rows
    std::uint64_t part_start = 0;    // its first sector, as mmls gives it
    std::string fs;                  // the file system's type ("ntfs", "fat32", "ext4"); empty: none read
    bool in_file = false;
    std::string path;                // as fls -r gives it, from the root, with a leading '/'
    std::uint64_t inode = 0;         // metadata address
    std::uint64_t file_offset = 0;   // of the hit in the file
    // The run of the file that holds the hit: its offset in the file, its
    // position in the image, its length.
    std::uint64_t run_file_offset = 0, run_img_offset = 0, run_len = 0;
    byte_state state = byte_state::unknown;
    // The file's own facts, for the report's DFXML: its size, and the
    // file system's number counted from 1 in the order of the disk, as
    // DFXML numbers a file's partition (0: none was read).
    std::uint64_t file_size = 0;
    std::uint64_t volume = 0;
    // Found by reading a compressed file through its file system, whose
    // runs do not hold its bytes as they are: the hit's position is then
    // the file's first run, and file_offset its offset in what the file
    // system reads (compressed_file.hpp).
    bool compressed = false;
};

// Where a file's data lies, as its file system records it: runs in file
// order, joined where one follows on from another on the image. A stretch
// of the file that no run covers reads as zeros: a sparse one, or one past
// the size NTFS says was ever written (its initialized size).
struct file_layout {
    std::uint64_t size = 0;
    std::vector<byte_run> runs;
};

// The runs kept of one file: 24 MiB, a 4 GiB store in 4 KiB clusters each
// in a run of its own.
inline constexpr std::size_t MOST_LAYOUT_RUNS = std::size_t{1} << 20;

class file_map {
public:
    file_map();
    ~file_map();
    file_map(const file_map&) = delete;
    file_map& operator=(const file_map&) = delete;

    // Opens the volume system and file systems of an image read by
    // position, and indexes every file system's files, in at most bound
    // bytes (a whole number of MiB). Never fails: what cannot be read is
    // said once on standard error, and its hits are located no further
    // than it could be read.
    void open(const image& img, std::uint64_t bound = FILE_INDEX_BOUND);

    // Lets go of the file systems and their index, and gives the memory
    // back to the system: the map is empty from then on. Once the scan is
    // over and the stores that begin a file are copied from it, nothing
    // asks where a byte lies, and the rebuild's pass that may follow holds
    // buffers of its own (some 11 MiB on a 2 GiB NTFS volume of 4,000
    // files).
    void close();

    // Where image position pos lies. From any thread. Where several files
    // claim it, an allocated one is named (it holds the bytes as they are
    // now); where only deleted ones do (a deleted file's clusters are
    // often another's too), for a store's header that declares store_size
    // bytes (0: not a header), a file that begins there and is store_size
    // long, else the first that begins there (the one the carve follows
    // first through its file system), else the first that claims it.
    file_place locate(std::uint64_t pos, std::uint64_t store_size = 0) const;

    // The k-th file whose first byte lies at image position pos (allocated
    // files first; several deleted ones may claim the same clusters): in
    // place, where it lies, and in out, the layout of its first `want`
    // bytes, when its runs are known: an allocated file's, or a deleted
    // file's on NTFS, whose record keeps them (other file systems clear a
    // deleted file's map, or keep only its first unit). False when there
    // is no k-th file, with why empty, or when its runs cannot be
    // followed, with why.
    bool layout_at(std::uint64_t pos, std::size_t k, std::uint64_t want, file_layout& out, file_place& place,
                   std::string& why) const;

    // The files whose runs do not hold their bytes as they are (compressed
    // by their file system, NTFS's or HFS+'s), in the order of their first
    // run on the image, allocated files first where two share it: at most
    // MOST_COMPRESSED_FILES, the rest said on standard error. Their
    // contents are read with compressed_file (compressed_file.hpp).
    std::size_t compressed_files() const;
    std::uint64_t compressed_position(std::size_t k) const;  // its first run's image position

    // What compressed_file needs to open the k-th again: its file system,
    // metadata address and attribute, and where it lies (from its first
    // byte, compressed set). libtsk's calls are made one at a time, under
    // library_lock.
    struct compressed_handle {
        TSK_FS_INFO* fs = nullptr;
        std::uint64_t inode = 0;
        std::uint32_t attr_type = 0;
        std::uint16_t attr_id = 0;
        file_place place;
        std::uint64_t position = 0;
    };
    compressed_handle compressed_file_at(std::size_t k) const;
    std::mutex& library_lock() const;

    // Where a hit in a file system that could not be read was given
    // without files, said once for each such file system from the first
    // hit in it on (locate notes it, from any thread; the thread that
    // writes the hits takes the lines, each ending in a newline).
    std::string take_unread_messages() const;

    struct state;

private:
    void open_volumes(const image& img);
    std::unique_ptr<state> s_;
};

// Compressed files indexed for reading, at most: 24 bytes each, 24 MiB,
// counted in the index's bound too. Reading each costs the time its
// contents take to read and decompress, once.
inline constexpr std::size_t MOST_COMPRESSED_FILES = std::size_t{1} << 20;

// The --details columns that --files adds, and one hit's values in them,
// each after a tab: `stored` is as-is for a header that lies on the image
// at its position, compressed for one read from a compressed file.
inline constexpr char FILES_HEADER[] = "\tpartition\tstart\tfs\tpath\tinode\tfile_offset\tstate\tstored";
std::string files_columns(const file_place& p);
