// The carve report, DIR/report.xml: Digital Forensics XML (DFXML) that says
// what was scanned, by what, and what became of every hit.
//
// The document follows the DFXML conventions that carvers and
// bulk_extractor use, so that DFXML tools read it:
//
//   <dfxml version="1.1.0" xmlns=DFXML xmlns:dc=... xmlns:pstfind=PSTFIND_NS>
//     <metadata><dc:type>Carve Report</dc:type></metadata>
//     <creator>program, version, build_environment (compiler, libraries),
//       execution_environment (uname, command_line, uid, start_time)</creator>
//     <source><image_filename/> <image_size/> (when known)</source>
//     <fileobject>...</fileobject>            one per hit, as each is added
//     <pstfind:run end="finished" hits= carved= not_carved= cut_short=
//                  not_listed=               hits found but not listed
//                  [ost_seen=]/>             offline stores seen, without --ost
//   </dfxml>
//
// A carved hit's fileobject holds its filename (relative to DIR), filesize
// (bytes written), its byte_runs (file_offset, img_offset, len: one for a
// contiguous carve, one per fragment for a store recovered through its
// file system or rebuilt; for a store read from a compressed file, one
// with only the file's first run as img_offset), its MD5
// and SHA-256 (<hashdigest type="md5">) and then pstfind's own findings in
// the pstfind namespace. With --files, DFXML's own elements say what the
// file system knows, as a file walk writes them: first a parent_object,
// the file the hit lies in (filename from the root without the leading
// '/', partition counted from 1 over the file systems read, filesize,
// alloc or unalloc, compressed, inode), and after the filename the
// partition and alloc or unalloc of the hit's bytes themselves:
//
//   <pstfind:hit position= format= version= header= sentinel= size=
//                complete= encryption= amap_valid= btrees=>
//     <pstfind:checksum of="header-partial|header-full" result= stored= computed=/>
//     <pstfind:store recovery="contiguous|filesystem|rebuilt|needs-image-file"
//                    blocks_verified= blocks_listed= messages_verified=
//                    messages_listed= pages_verified= pages_listed=
//                    [btrees_whole="no"] [pages_lost=] [missing=] [ambiguous=]
//                    [borrowed= borrowed_from=] [leftover_of=]>
//       <pstfind:failed store_offset= len=/>   stretches whose pages or blocks failed
//       <pstfind:by_trailers file_offset= img_offset= len=/>   of a rebuilt copy, the
//                    stretches placed by the trailers of blocks its index does not
//                    list alone (bytes crafted to fit would be placed as well)
//       <pstfind:note>why a recovery fell short</pstfind:note>
//     </pstfind:store>
//     <pstfind:deleted_mail searched="yes|no" unlisted_blocks= unlisted_bytes=
//                    messages= deleted= earlier_versions= not_written= other_items=
//                    tables= data_trees= subnode_trees= other_blocks=
//                    read_bytes=>why not, or
//                    what bound was reached</pstfind:deleted_mail>   (--carve: messages.hpp)
//     <pstfind:carved end="complete|image-ended|read-failed|write-failed|stopped"
//                     unread=N>why</pstfind:carved>    (unread: of a contiguous carve, the
//                     bytes that could not be read and hold zeros, --keep-going)
//   </pstfind:hit>
//
// Each message found deleted inside a carved store (messages/deleted.hpp)
// has a fileobject of its own, before its store's: filename (POSITION.
// deleted/ID.eml), filesize, digests, and
//
//   <pstfind:deleted_message store= block= store_offset= kind="deleted|earlier-version"
//                            class= date= recipients= recipients_missing=
//                            attachments= attachments_missing= subnodes=
//                            subnode_block= (the subnode tree taken, when one was)
//                            [by_trailers="yes"] (a block of it lies in a stretch the
//                            rebuild placed by trailers alone)>
//     <pstfind:subject/> <pstfind:sender/> <pstfind:missing/>
//   </pstfind:deleted_message>
//
// A hit that was not carved has a fileobject with no filename, a byte_run
// with only its img_offset, and <pstfind:not_carved reason=SLUG>why
// </pstfind:not_carved> in place of <pstfind:carved>. The attribute values
// are the words of `pstfind --details`; an attribute whose bytes lay past
// the end of the image is left out.
//
// The report is written to DIR/report.xml.partial and renamed to
// report.xml by a successful close, so report.xml is only ever a complete,
// well-formed document. Each fileobject is handed to the kernel as it is
// added (memory stays flat however many hits there are), so a run that is
// killed or fails leaves report.xml.partial holding every hit added before
// it stopped. The writer keeps a reserve of allocated space ahead of what
// it has written, so that when a carve fills the disk the report can still
// record it and close.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "messages/deleted.hpp"
#include "report/hit.hpp"
#include "stores/pst_format.hpp"

// The namespace of pstfind's elements in the report.
inline constexpr char PSTFIND_NS[] = "urn:pstfind:carve-report:1";

// MD5 and SHA-256 of a byte stream, fed piece by piece as the carve's bytes
// pass. One thread at a time.
class digest {
public:
    // Throws std::runtime_error when the library cannot set up either hash
    // (out of memory, or MD5 disabled by a FIPS policy).
    digest();
    ~digest();
    digest(digest&&) noexcept;
    digest& operator=(digest&&) noexcept;
    digest(const digest&) = delete;
    digest& operator=(const digest&) = delete;

    void update(const unsigned char* p, std::size_t n);

    struct hex {
        std::string md5, sha256;  // lower-case hexadecimal
    };
    // The digests of everything fed so far. Only once: the hashes are
    // finished afterwards and must not be fed again.
    hex finish();

private:
    struct state;
    std::unique_ptr<state> s_;
};

// How a carve ended.
enum class carve_end : std::uint8_t {
    complete,      // every declared byte was written
    image_ended,   // the image ended first
    read_failed,   // reading the image failed first
    range_ended,   // the range scanned (--range) ended first
    write_failed,  // writing the carve failed
    stopped,       // the run was stopped by a signal
};
const char* carve_end_name(carve_end e) noexcept;  // e.g. "image-ended"

// How a carved store was recovered: its bytes as they follow the header
// (contiguous), the runs of the file it begins as its file system records
// them (filesystem, --files), or its pages and blocks gathered from
// wherever they lie on the image (rebuilt, see rebuild.hpp);
// needs_image_file for a stream's store that did not verify, which only a
// second reading could rebuild.
enum class recovery : std::uint8_t { contiguous, filesystem, rebuilt, needs_image_file };
const char* recovery_name(recovery r) noexcept;  // "contiguous", "filesystem", "rebuilt", "needs-image-file"

struct carve_outcome {
    carve_outcome() = default;
    carve_outcome(std::string name, std::uint64_t len, carve_end how_it_ended, digest::hex sums)
        : filename(std::move(name)), length(len), end(how_it_ended), digests(std::move(sums)) {}

    std::string filename;      // relative to the report's directory
    std::uint64_t length = 0;  // bytes written
    carve_end end = carve_end::complete;
    digest::hex digests;       // of the bytes written
    recovery how = recovery::contiguous;
    // The fragments of a store recovered through its file system or
    // rebuilt, in store order; empty for a contiguous carve, one run from
    // the hit's position.
    std::vector<byte_run> runs;
    std::uint64_t ambiguous = 0;  // blocks found twice, in two places that both fit
    // Pages and blocks of a rebuilt store found only where another store
    // found on the image holds the same bytes at the same offset, and the
    // position of that store (the one most were found in); leftover when
    // most of its blocks are that store's (they are then left out).
    std::uint64_t borrowed = 0;
    std::uint64_t borrowed_from = 0;
    bool leftover = false;
    // Of a rebuilt copy, the stretches placed by the trailers of blocks its
    // index does not list alone, in store order (file_offset the store's).
    std::vector<byte_run> by_trailers;
    std::string note;             // why a recovery was not tried, or fell short
    std::uint64_t unread = 0;     // of a contiguous carve, zeros for bytes that could not be read (--keep-going)
    std::optional<deleted_summary> deleted;  // the search for deleted mail, when it ran or was refused
};

// The digests of the bytes the scan read (--verify): image bytes
// [from, to), MD5 and, where taken, SHA-1 in hexadecimal.
struct source_digests {
    std::uint64_t from = 0, to = 0;
    std::string md5, sha1;
};

// How the run ended, recorded last.
enum class run_end : std::uint8_t { finished, read_failed, write_failed, stopped };
const char* run_end_name(run_end e) noexcept;  // e.g. "read-failed"

struct report_source {
    std::string image_path;                  // as given; "-" for standard input
    std::optional<std::uint64_t> image_size; // when known before the scan
    std::vector<std::string> argv;           // the command line, argv[0] first
};

// Writes report.xml. One thread at a time.
class report_writer {
public:
    report_writer();
    ~report_writer();  // closes the file if open, without renaming it
    report_writer(const report_writer&) = delete;
    report_writer& operator=(const report_writer&) = delete;

    // Creates DIR/report.xml.partial (it must not exist) and writes
    // everything before the first fileobject.
    bool open(const std::string& dir, const report_source& src);

    // Each writes one fileobject and hands it to the kernel.
    bool add_carved(const hit_checks& hit, const carve_outcome& carve);
    bool add_skipped(const hit_checks& hit, skip_reason why);

    // A message found deleted in the store at image position `store` and
    // written to m.filename: a fileobject of its own (not a hit), with
    // its digests and a pstfind:deleted_message element.
    bool add_deleted_message(std::uint64_t store, const deleted_message& m, const digest::hex& digests);

    // The digests of what was scanned, known only at its end: a second
    // source element, after the fileobjects, with the image's filename,
    // the bytes hashed (pstfind:hashed from= to=) and a hashdigest for each.
    bool add_source_digests(const std::string& image_path, const source_digests& d);

    // Offline stores' headers seen and not reported (a run without --ost),
    // so far: the run's ost_seen. Without a call, no ost_seen is written.
    void offline_seen(std::uint64_t n) { offline_seen_ = n; }

    // Ends the document, releases the reserve, syncs the file and renames
    // it to DIR/report.xml, never over a file of that name that appeared
    // meanwhile (the report then stays DIR/report.xml.partial, and
    // failed_path() is DIR/report.xml with EEXIST). found is the number
    // of hits the scan found: those of them not added are counted in the
    // run's not_listed.
    bool close(run_end how, std::uint64_t found = 0);

    // After a false return: the path that failed and errno. Once a call
    // has failed, every later one fails too, with the first failure kept.
    const std::string& failed_path() const noexcept { return failed_path_; }
    int failed_errno() const noexcept { return failed_errno_; }

    // The final and the temporary name, set by open.
    const std::string& path() const noexcept { return final_path_; }
    const std::string& partial_path() const noexcept { return partial_path_; }

private:
    struct xml;
    std::unique_ptr<xml> x_;
    std::string dir_, final_path_, partial_path_, failed_path_;
    int failed_errno_ = 0;
    int fd_ = -1;
    std::uint64_t written_ = 0, reserved_ = 0;
    std::uint64_t hits_ = 0, carved_ = 0, not_carved_ = 0, cut_short_ = 0;
    std::optional<std::uint64_t> offline_seen_;

    static int write_cb(void* ctx, const char* buf, int len);
    bool fail(const std::string& path, int err);
    bool failed() const noexcept { return !failed_path_.empty(); }
    void reserve(std::uint64_t upto);
    bool flush();
    bool write_hit(const hit_checks& hit);
    void write_place(const file_place& p);
    void write_parent(const file_place& p);
    void write_found(const file_place& p, const char* size);
    void write_store(const hit_checks& hit, const carve_outcome* carve);
    void write_deleted_summary(const deleted_summary& d);
};

// The command line as one string a POSIX shell reads back into the same
// arguments: plain words as they are, others in single quotes, and those
// holding bytes that are not printable UTF-8 in $'...' with \xNN escapes.
std::string shell_quote(const std::vector<std::string>& argv);

// Bytes as XML character data: valid UTF-8 of characters XML allows is
// kept, every other byte becomes U+FFFD. lossy is set when one did.
std::string xml_safe(const std::string& bytes, bool& lossy);
