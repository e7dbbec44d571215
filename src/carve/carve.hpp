// The carver: every hit whose header checks out is cut out of the image
// into DIR/POSITION.pst, in the same single forward pass as the scan, from
// the blocks as they go by in order (so a pipe or an EWF set is carved as
// well as a file, and nothing is read twice). DIR/report.xml describes
// every hit (see report.hpp).
//
// It runs on the thread that writes the hits: the pipeline hands it each
// block's checked hits and then the block's bytes. At most MOST_CARVES
// carves are open at once; a hit beyond that is reported as not carved,
// never dropped in silence. Memory is fixed: nothing grows with the hits
// or with a carve's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "report/report.hpp"
#include "stores/rebuild.hpp"

struct image;

inline constexpr std::size_t MOST_CARVES = 64;

// Stores that did not verify where they lie, kept for the rebuild at the
// end of the pass: some 600 bytes each. Beyond this many, a store is
// reported as carved, saying that it was not rebuilt.
inline constexpr std::size_t MOST_REBUILDS = 1024;

// Stores found whole where they lie, kept (16 bytes each) so that a
// rebuilt store's blocks found only where one of them holds the same
// bytes are told to be its; beyond this many, the later ones are not.
inline constexpr std::size_t MOST_WHOLE_KEPT = std::size_t{1} << 16;

class carver {
public:
    carver();
    ~carver();
    carver(const carver&) = delete;
    carver& operator=(const carver&) = delete;

    // Creates dir (an empty one that exists is taken; one that is not
    // empty is refused, so that nothing is ever overwritten) and starts its
    // report. False, with why a line for standard error, when it cannot.
    bool start(const char* dir, const image& img, const std::vector<std::string>& argv, std::string& why);

    // The next hits of the scan, in order, each before any byte after it is
    // handed over.
    void take_hits(const hit_checks* hits, std::size_t n);

    // B-tree pages seen on the image, for the rebuild; in order, each
    // block's before its bytes.
    void take_pages(const page_seen* pages, std::size_t n) { pages_.add(pages, n); }

    // The image's next n bytes, from image position pos on, in order.
    void take_bytes(const unsigned char* p, std::uint64_t pos, std::size_t n);

    // The next n bytes, from pos on, could not be read, and come as zeros
    // (--keep-going): each carve they fall in says how many it holds.
    void take_unread(std::uint64_t pos, std::uint64_t n);

    // The digests of the bytes scanned (--verify), for the report's end.
    void take_source_digests(const source_digests& d);

    // The offline stores' headers seen so far and not reported (a run
    // without --ost), for the report's end.
    void count_offline(std::uint64_t seen) { report_.offline_seen(seen); }

    // The scan is over: the carves still open end as `cut` says (complete
    // ones have ended already), the stores that did not verify in place are
    // rebuilt when the scan finished (rebuild.hpp), and the report is
    // closed as `how`. A write failure on the way is reported and ends the
    // process.
    void finish(carve_end cut, run_end how);

    // The report's directory, for messages.
    const std::string& dir() const { return dir_; }

    // The image's file systems (--files): a store that does not verify
    // where it lies and begins a file whose runs are known is written
    // again by following them, before any rebuild. The carver closes the
    // map once it has (file_map::close): the scan is over by then.
    void use_files(file_map* files) { files_ = files; }

    // A hit in a compressed file's contents (compressed.hpp), its checks
    // read from them: carved at once from what the file system reads, to
    // DIR/POSITION-INODE-OFFSET.pst (its file's first run, the file's
    // metadata address, the store's offset in it), and reported with
    // recovery="filesystem". printed: its line went to standard output
    // (--details), for the report's count of hits it lacks.
    // reached is where the scan stands, for the display.
    void carve_compressed(const hit_checks& hit, const image& contents, bool printed, std::uint64_t reached);

private:
    struct carve;
    // A carve that ended, with its report held back for the rebuild.
    struct held {
        hit_checks hit;
        carve_outcome outcome;
        std::string file_note;  // why its file's runs were not followed, or fell short
        bool carve_unhashed = false;  // its carve is hashed when it stays (see carve.cc)
    };
    void open_carve(const hit_checks& hit);
    void end_carve(std::size_t k, carve_end how);
    void rebuild_held();
    void recover_from_file(held& h);
    void follow_file(held& h, const file_layout& layout, const file_place& place, std::string& why);
    void rebuild_one(rebuilder& rb, std::size_t k, held& h);
    int open_copy(held& h);
    bool settle_copy(held& h, int fd, bool written, bool better, digest::hex& digests);
    [[noreturn]] void fail_copy(const held& h, int err);
    void report_one(held& h);
    void report_held(const char* why, bool stopped);
    void hash_carve_after(carve_outcome& o, bool busy_now, bool stopped);
    void search_deleted_mail(held& h);
    // Ends the run on a failed write of path, errno err (0: none known),
    // with `after` at the end of the message.
    [[noreturn]] void fail_write(const std::string& path, int err, const std::string& after = "");

    std::string dir_;
    const image* img_ = nullptr;
    file_map* files_ = nullptr;
    report_writer report_;
    std::vector<carve> open_;  // at most MOST_CARVES, reserved at start
    std::vector<held> held_;   // at most MOST_REBUILDS
    page_index pages_;         // fed only where a rebuild can read the image again (pipeline.cc)
    std::string rebuilding_;   // the file a rebuild is writing, to remove if stopped
    struct whole_store {
        std::uint64_t pos = 0, size = 0;
    };
    std::vector<whole_store> whole_;  // found whole where they lie, at most MOST_WHOLE_KEPT
    bool whole_full_ = false;
    std::optional<source_digests> source_digests_;
    // The store whose deleted mail is being searched for (search_deleted_
    // mail), reported as it stands if the run stops meanwhile; the image
    // position the scan has reached, for stop checks during the search;
    // the digests of the message being written.
    std::optional<held> searching_;
    std::uint64_t reached_ = 0;
    std::optional<digest> message_digest_;
    std::uint64_t unprinted_ = 0;  // hits reported that standard output does not list
    // A store being written from a compressed file's contents: reported as
    // cut short when the run ends meanwhile (a stop signal, a disk that
    // fills), as the carves open then are.
    struct being_written {
        hit_checks hit;
        carve_outcome outcome;
    };
    std::optional<being_written> compressed_;
    void end_compressed(carve_end how);
    bool finished_ = false;
};

// Ends the carves still open and closes the report, as `how` (stopped by
// a signal, or standard output failed) says; nothing when no carver runs,
// or when it is in the middle of writing (the report is then left as
// report.xml.partial).
void abandon_carving(run_end how);
void stop_carving();  // as stopped, for at_stop
