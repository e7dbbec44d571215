#include "carve/carve.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "evidence/image.hpp"
#include "io/out.hpp"
#include "io/progress.hpp"
#include "stores/verify.hpp"

struct carver::carve {
    hit_checks hit;
    std::uint64_t size = 0;     // the store's declared size
    std::uint64_t written = 0;  // bytes written, from the header's first on
    std::uint64_t unread = 0;   // of them, zeros for bytes that could not be read
    int fd = -1;
    std::string filename;       // in the report's directory
    digest hash;
    // Hashed as its bytes pass; a store read by position that does not
    // verify where it lies is held for the rebuild instead, whose copy
    // most often takes the carve's place: its carve is hashed when it
    // stays (report_one), not on the writer's thread, which the scan's
    // threads wait on. On a Windows-like 2 GiB disk three such carves'
    // hashes held the writer for some 120 ms of a 530 ms run.
    bool hashed_in_order = true;
    root_pages roots;

    explicit carve(const hit_checks& h) : hit(h), size(*h.header.file_eof), roots(h) {}
};

namespace {

// The carver at work, for stop_carving, and whether it is in the middle of
// a write that a signal interrupted.
carver* active = nullptr;
bool busy = false;
// The carve folder's disk failed, and the report is being closed as such.
bool write_failing = false;

struct busy_while {
    busy_while() { busy = true; }
    ~busy_while() { busy = false; }
    busy_while(const busy_while&) = delete;
    busy_while& operator=(const busy_while&) = delete;
};

// A folder with nothing in it but . and ..; false when it cannot be read.
bool is_empty_dir(const char* dir, bool& empty) {
    DIR* d = ::opendir(dir);
    if (d == nullptr)
        return false;
    empty = true;
    while (const dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            empty = false;
    ::closedir(d);
    return true;
}

// Writes n bytes to fd; returns how many were written before a failure.
std::size_t write_some(int fd, const unsigned char* p, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        const ssize_t w = ::write(fd, p + done, n - done);
        if (w > 0)
            done += static_cast<std::size_t>(w);
        else if (w < 0 && errno == EINTR)
            write_interrupted();
        else
            break;
    }
    return done;
}

// The report is whole, but something named report.xml appeared in its
// folder during the run, which nothing may overwrite.
std::string name_taken_message(const report_writer& r) {
    return "Failed to write " + r.path() + ": a file of that name appeared during the run; the report is " +
           r.partial_path();
}

// Failures of the carve folder's disk, which end the run; any other
// failure to create one carve only leaves that hit uncarved.
bool disk_failed(int err) { return err == ENOSPC || err == EDQUOT || err == EIO || err == EROFS; }

}  // namespace

carver::carver() = default;

carver::~carver() {
    if (active == this)
        active = nullptr;
    for (const carve& c : open_)
        ::close(c.fd);
}

bool carver::start(const char* dir, const image& img, const std::vector<std::string>& argv, std::string& why) {
    dir_ = dir;
    img_ = &img;
    if (::mkdir(dir, 0777) != 0) {
        int err = errno;
        bool empty = false;
        if (err == EEXIST && !is_empty_dir(dir, empty))
            err = errno;  // a file, or a link to nothing
        if (err != EEXIST) {
            why = "Failed to create directory " + dir_ + ": " + std::strerror(err);
            return false;
        }
        if (!empty) {
            why = "Failed to carve into " + dir_ + ": the directory is not empty";
            return false;
        }
    }
    report_source src;
    src.image_path = img.path;
    if (std::uint64_t length = 0; image_length(img, length))
        src.image_size = length;
    src.argv = argv;
    if (!report_.open(dir_, src)) {
        why = "Failed to write " + report_.failed_path() + ": " + std::strerror(report_.failed_errno());
        return false;
    }
    open_.reserve(MOST_CARVES);
    active = this;
    at_stop(stop_carving);
    return true;
}

void carver::take_hits(const hit_checks* hits, std::size_t n) {
    const busy_while writing;
    for (std::size_t i = 0; i < n; ++i) {
        const hit_checks& hit = hits[i];
        std::optional<skip_reason> why = carve_refusal(hit.header);
        if (!why && open_.size() == MOST_CARVES)
            why = skip_reason::too_many_open;
        if (!why) {
            open_carve(hit);
            continue;
        }
        if (!report_.add_skipped(hit, *why))
            fail_write(report_.failed_path(), report_.failed_errno());
    }
}

void carver::open_carve(const hit_checks& hit) {
    carve c(hit);
    c.filename = std::to_string(hit.position) + file_extension(hit.header.format);
    const std::string path = dir_ + "/" + c.filename;
    // Nothing is ever overwritten: the folder was empty, and each position
    // is carved once.
    // Read back too: a stream's store is checked from its carve.
    c.fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (c.fd < 0) {
        const int err = errno;
        if (disk_failed(err))
            fail_write(path, err);
        if (!report_.add_skipped(hit, skip_reason::create_failed))
            fail_write(report_.failed_path(), report_.failed_errno());
        return;
    }
    // Every carve open can add one store to those held, so one held back
    // now most often finds room there; where carves opened later and not
    // held back took it first, end_carve reads it back for its hash.
    c.hashed_in_order = !(img_->positional && hit.store.checked && !hit.store.whole() &&
                          held_.size() + open_.size() < MOST_REBUILDS);
    open_.push_back(std::move(c));
}

void carver::take_bytes(const unsigned char* p, std::uint64_t pos, std::size_t n) {
    const busy_while writing;
    reached_ = pos;
    for (std::size_t k = 0; k < open_.size();) {
        carve& c = open_[k];
        // The carve's next byte, and its end, within these bytes. A size
        // declared near 2^64 runs past the last position there is: such a
        // carve ends with the image, never at the wrapped sum.
        const std::uint64_t next = c.hit.position + c.written;
        const std::uint64_t store_end = c.size > UINT64_MAX - c.hit.position ? UINT64_MAX : c.hit.position + c.size;
        const std::uint64_t end = std::min(store_end, pos + n);
        if (next >= pos && next < end) {
            const auto len = static_cast<std::size_t>(end - next);
            const unsigned char* from = p + (next - pos);
            // What was written before a failure counts: the carve and its
            // report agree on every byte.
            const std::size_t done = write_some(c.fd, from, len);
            if (c.hashed_in_order)
                c.hash.update(from, done);
            c.roots.pass(c.written, from, done);
            c.written += done;
            if (done < len) {
                const int err = errno;
                fail_write(dir_ + "/" + c.filename, err);
            }
        }
        if (c.written == c.size)
            end_carve(k, carve_end::complete);  // the last one moves to k
        else
            ++k;
    }
}

// Closes carve k and reports it, or holds its report back for the
// rebuild; the last open carve takes its place.
void carver::end_carve(std::size_t k, carve_end how) {
    carve& c = open_[k];
    hit_checks hit = c.hit;
    // A stream's store, checked from its carve as written; not when the
    // run is being stopped, which must not wait on reading the carves.
    if (!img_->positional && how != carve_end::write_failed && how != carve_end::stopped &&
        !carve_refusal(hit.header)) {
        const store_in_file written{c.fd};
        hit.store = check_store(hit.header, written.reader());
    }
    // A network or FUSE file system may report a failed write only here.
    if (::close(c.fd) != 0 && errno != EINTR && how != carve_end::write_failed) {
        const int err = errno;
        c.fd = -1;
        fail_write(dir_ + "/" + c.filename, err);
    }
    c.fd = -1;
    // What a stream's carve found out as its bytes passed.
    if (hit.btrees == btree_state::unchecked)
        hit.btrees = c.roots.state();
    if (hit.complete == completeness::unknown && how == carve_end::complete)
        hit.complete = completeness::yes;
    else if (hit.complete == completeness::unknown && how == carve_end::image_ended)
        hit.complete = completeness::truncated;
    const bool hashed = c.hashed_in_order;
    carve_outcome outcome{c.filename, c.written, how, hashed ? c.hash.finish() : digest::hex{}};
    outcome.unread = c.unread;
    if (k + 1 != open_.size())
        open_[k] = std::move(open_.back());
    open_.pop_back();
    const bool whole = hit.store.whole() || !hit.store.checked;
    if (!whole && !img_->positional)
        outcome.how = recovery::needs_image_file;
    // A store whole where it lies holds its blocks: a rebuilt one found
    // only there is told so.
    if (hit.store.whole() && img_->positional && how == carve_end::complete) {
        if (whole_.size() < MOST_WHOLE_KEPT)
            whole_.push_back({hit.position, c.size});
        else
            whole_full_ = true;
    }
    // A store read by position that did not verify where it lies waits
    // for the rebuild, unless the run is ending on a failure.
    const bool can_wait = how != carve_end::write_failed && how != carve_end::read_failed && how != carve_end::stopped;
    if (!whole && img_->positional && can_wait) {
        if (held_.size() < MOST_REBUILDS) {
            held_.push_back({hit, std::move(outcome), {}, !hashed});
            return;
        }
        outcome.note = "not rebuilt: " + std::to_string(MOST_REBUILDS) + " stores were waiting to be rebuilt already";
    }
    // Not held after all (the run ends on a failure or a stop, or others
    // took the room): a carve not hashed as it passed is read back for it.
    if (!hashed)
        hash_carve_after(outcome, true, how == carve_end::stopped);
    held h{hit, std::move(outcome), {}};
    if (how != carve_end::write_failed && how != carve_end::stopped)
        search_deleted_mail(h);
    if (!report_.add_carved(h.hit, h.outcome) && how != carve_end::write_failed)
        fail_write(report_.failed_path(), report_.failed_errno());
}

void carver::take_unread(std::uint64_t pos, std::uint64_t n) {
    for (carve& c : open_) {
        const std::uint64_t from = std::max(pos, c.hit.position), to = std::min(pos + n, c.hit.position + c.size);
        if (from < to)
            c.unread += to - from;
    }
}

void carver::take_source_digests(const source_digests& d) { source_digests_ = d; }

namespace {

// Copy a of a store verifies in more of its blocks or messages than copy b.
bool verifies_more(const store_counts& a, const store_counts& b) {
    return a.checked && (a.blocks_verified > b.blocks_verified || a.messages_verified > b.messages_verified);
}

// MD5 and SHA-256 of a file read from its first byte; false when a read
// fails. Acts on stop signals between reads, the display showing the scan
// at reached: a copy of a store that declares gigabytes takes seconds to
// hash. Where a stop may not end the process (act_on_stop false: the
// carver is in the middle of its report), it gives up instead, false too.
bool digest_file(int fd, std::uint64_t size, digest::hex& out, std::uint64_t reached, bool act_on_stop = true) {
    digest d;
    const store_in_file file{fd};
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[1 << 20]);
    for (std::uint64_t at = 0; at < size;) {
        if (act_on_stop)
            checkpoint(reached);
        else if (stop_pending())
            return false;
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(1 << 20, size - at));
        const std::size_t got = store_in_file::read(&file, at, buffer.get(), want);
        if (got < want)
            return false;
        d.update(buffer.get(), got);
        at += got;
    }
    out = d.finish();
    return true;
}

constexpr std::size_t NOT_REBUILT = SIZE_MAX;

}  // namespace

// Hashes carve o, written whole and closed, by reading it back; or says
// that it was not: a stop came first, or it could not be read. Within the
// carver's writing of its report (busy) a stop is not acted on: the hash
// gives up, and the report is closed as the stop has it. A run stopped
// (stopped) hashes nothing more: a stop for standard output's reader
// going away is no signal still pending, and must not wait on a carve
// of gigabytes either.
void carver::hash_carve_after(carve_outcome& o, bool busy_now, bool stopped) {
    const char* why = "its carve was not hashed, the run ending first";
    if (!stopped && !(busy_now && stop_pending())) {
        const std::string path = dir_ + "/" + o.filename;
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            if (digest_file(fd, o.length, o.digests, reached_, !busy_now))
                why = nullptr;
            else if (!stop_pending())
                why = "its carve could not be read back to be hashed";
            ::close(fd);
        } else {
            why = "its carve could not be read back to be hashed";
        }
    }
    if (why != nullptr)
        o.note = o.note.empty() ? why : o.note + "; " + why;
}

// Recovers the stores held back: first each through the runs of the file
// it begins (--files), which gives back its every byte where the file
// system still knows them; then those still short of whole are rebuilt in
// passes over the image (rebuild.hpp), each written beside its carve as it
// is settled and kept in its place when more of its blocks verify than in
// the copy there. Each is reported as it is settled.
void carver::rebuild_held() {
    // The display says which store is being recovered, and how far its
    // copy has come (write_runs adds what it writes to the phase).
    const auto shown = [](const char* what, std::size_t k, std::size_t n, const held& h, const char* how) {
        return std::string(what) + " store " + std::to_string(k) + " of " + std::to_string(n) + " (at " +
               std::to_string(h.hit.position) + ")" + how;
    };
    const auto short_of_whole = [](const held& h) { return !h.hit.store.whole(); };
    if (files_ != nullptr) {
        const auto n = static_cast<std::size_t>(std::count_if(held_.begin(), held_.end(), short_of_whole));
        std::size_t k = 0;
        for (held& h : held_)
            if (short_of_whole(h)) {
                const progress_phase recovering(shown("recovering", ++k, n, h, " through its file"),
                                                *h.hit.header.file_eof);
                recover_from_file(h);
            }
        files_->close();
        files_ = nullptr;
    }
    rebuilder rb(*img_, pages_);
    for (const whole_store& w : whole_)
        rb.claim(w.pos, {byte_run{0, w.pos, w.size}});
    std::vector<std::size_t> numbers;
    std::size_t rebuilt = 0;
    for (const held& h : held_) {
        if (short_of_whole(h)) {
            numbers.push_back(rb.add(h.hit.position, h.hit.header));
            ++rebuilt;
            continue;
        }
        numbers.push_back(NOT_REBUILT);
        const std::vector<byte_run> in_place{{0, h.hit.position, h.outcome.length}};
        rb.claim(h.hit.position, h.outcome.runs.empty() ? in_place : h.outcome.runs);
    }
    // Those whole through their file system first; then as each pass
    // settles them (each pass shows its own progress, rebuild.cc). Stop
    // signals are acted on between the passes' reads: the stores still
    // held are then reported as they stand (see report_held).
    std::size_t k = 0;
    const auto report_where = [&](auto pick) {
        for (std::size_t i = 0; i < held_.size();) {
            if (!pick(numbers[i])) {
                ++i;
                continue;
            }
            if (numbers[i] != NOT_REBUILT) {
                const progress_phase writing(shown("writing rebuilt", ++k, rebuilt, held_[i], ""),
                                             *held_[i].hit.header.file_eof);
                rebuild_one(rb, numbers[i], held_[i]);
            }
            report_one(held_[i]);
            held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(i));
            numbers.erase(numbers.begin() + static_cast<std::ptrdiff_t>(i));
        }
    };
    report_where([](std::size_t n) { return n == NOT_REBUILT; });
    while (!held_.empty() && rb.pass()) {
        const std::vector<std::size_t>& done = rb.settled();
        report_where([&](std::size_t n) { return std::find(done.begin(), done.end(), n) != done.end(); });
    }
}

// Files tried for one store: those that begin where it does, each copied
// whole, so a few at most.
constexpr std::size_t MOST_FILES_TRIED = 4;

// Writes held store h again by following the runs of each file that
// begins where it does, and keeps the copy that verifies best in the
// carve's place when more of its blocks verify there. A file system that
// knows the runs gives back every byte, where the rebuild finds only pages
// and blocks and leaves zeros between them.
void carver::recover_from_file(held& h) {
    // Why each file tried was not kept, by its path.
    std::string why;
    std::size_t k = 0;
    for (; k < MOST_FILES_TRIED && !h.hit.store.whole(); ++k) {
        file_layout layout;
        file_place place;
        std::string not_this;
        if (files_->layout_at(h.hit.position, k, *h.hit.header.file_eof, layout, place, not_this))
            follow_file(h, layout, place, not_this);
        else if (not_this.empty())
            break;  // no more files begin here
        if (!not_this.empty())
            why += (why.empty() ? "" : "; ") + place.path + ": " + not_this;
    }
    if (k == 0)
        why = "no file whose runs are known begins at its header";
    if (h.outcome.how != recovery::filesystem && !why.empty())
        h.file_note = "not recovered through its file system: " + why;
}

// Writes held store h as the runs of layout lay it out, and puts that copy
// in the carve's place when more of its blocks verify; place is then
// where the hit lies. Otherwise why says what stood in the way.
void carver::follow_file(held& h, const file_layout& layout, const file_place& place, std::string& why) {
    const std::uint64_t size = *h.hit.header.file_eof;
    // One run from the header on: the file lies as the carve does.
    if (layout.runs.size() == 1 && layout.runs[0].img_offset == h.hit.position && layout.runs[0].len == size) {
        why = "its file lies as the carve does";
        return;
    }
    if (layout.size < size) {
        why = "its file is shorter than the store's declared size";
        return;
    }
    const int fd = open_copy(h);
    if (fd < 0)
        return;
    unread_bytes unread;
    digest::hex digests;
    if (!write_runs(*img_, layout.runs, size, fd, unread))
        settle_copy(h, fd, false, false, digests);  // a write failed: ends the run
    // A copy with bytes missing is not the file's: the rebuild decides.
    const bool copied = unread.total == 0;
    if (!copied)
        why = "bytes " + std::to_string(unread.first) + "-" + std::to_string(unread.first + unread.first_len - 1) +
              " of " + img_->path + " could not be read";
    const store_in_file written{fd};
    const store_counts counts = copied ? check_store(h.hit.header, written.reader()) : store_counts{};
    const bool better = verifies_more(counts, h.hit.store);
    if (!settle_copy(h, fd, true, better, digests)) {
        if (copied)
            why = better ? "its copy could not be put in place of the carve" : "no more of its blocks verify in its file";
        return;
    }
    h.hit.store = counts;
    h.hit.place = place;
    h.carve_unhashed = false;
    h.outcome.how = recovery::filesystem;
    h.outcome.length = size;
    h.outcome.end = carve_end::complete;
    h.outcome.digests = digests;
    h.outcome.runs = layout.runs;
    h.outcome.unread = 0;
}

// A new file beside h's carve for a copy of its store, named in
// rebuilding_ (removed if the run stops); -1 when it cannot be made, with
// why in h's note (a failure of the carve folder's disk ends the run).
int carver::open_copy(held& h) {
    const std::string name = std::to_string(h.hit.position) + file_extension(h.hit.header.format);
    rebuilding_ = dir_ + "/." + name + ".rebuilding";
    const int fd = ::open(rebuilding_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        const int err = errno;
        if (disk_failed(err))
            fail_copy(h, err);
        rebuilding_.clear();
        h.outcome.note = std::string("not rebuilt: ") + std::strerror(err);
    }
    return fd;
}

// Writing the copy of h's store failed on the carve folder's disk: the
// run ends, the carve as it was; the message names the copy and why.
void carver::fail_copy(const held& h, int err) {
    const std::string copy = rebuilding_;
    ::unlink(copy.c_str());
    rebuilding_.clear();
    fail_write(copy, err,
               " (the copy of the store at " + std::to_string(h.hit.position) + "; its carve " + dir_ + "/" +
                   h.outcome.filename + " stays as it was)");
}

// Closes copy fd of h's store, written whole when `written` says so, and
// puts it in the carve's place, hashed, when it is better; otherwise
// removes it. True when it took the carve's place. A failed write ends the
// run, the carve as it was.
bool carver::settle_copy(held& h, int fd, bool written, bool better, digest::hex& digests) {
    const std::uint64_t size = *h.hit.header.file_eof;
    const bool hashed = written && better && digest_file(fd, size, digests, img_->size);
    const int err = errno;
    if (::close(fd) != 0 && errno != EINTR && written)
        fail_copy(h, errno);
    // The carve is left as it was; the half-written copy goes.
    if (!written)
        fail_copy(h, err);
    const std::string final_path = dir_ + "/" + h.outcome.filename;
    const bool placed = better && hashed && ::rename(rebuilding_.c_str(), final_path.c_str()) == 0;
    if (!placed)
        ::unlink(rebuilding_.c_str());
    rebuilding_.clear();
    return placed;
}

void carver::rebuild_one(rebuilder& rb, std::size_t k, held& h) {
    const int fd = open_copy(h);
    if (fd < 0)
        return;
    rebuilt_store r;
    digest::hex digests;
    const bool written = rb.write(k, fd, r);
    const bool better = written && verifies_more(r.counts, h.hit.store);
    // A leftover is one whether or not its copy takes the carve's place.
    h.outcome.borrowed = r.borrowed;
    h.outcome.borrowed_from = r.borrowed_from;
    h.outcome.leftover = r.leftover;
    if (!settle_copy(h, fd, written, better, digests)) {
        if (better)
            h.outcome.note = "the rebuilt store could not be put in place of the carve";
        else if (!r.counts.checked)
            h.outcome.note = "not rebuilt: " + r.note;
        else
            h.outcome.note = "not rebuilt: what was found of it elsewhere on the image verifies in no more of its blocks "
                             "than the carve";
        if (r.counts.checked && !r.note.empty())
            h.outcome.note += "; " + r.note;
        if (!r.leftover)
            h.outcome.borrowed = 0;
        return;
    }
    h.hit.store = r.counts;
    h.carve_unhashed = false;
    h.outcome.how = recovery::rebuilt;
    h.outcome.length = *h.hit.header.file_eof;
    h.outcome.end = carve_end::complete;
    h.outcome.digests = digests;
    h.outcome.runs = std::move(r.runs);
    h.outcome.by_trailers = std::move(r.by_trailers);
    h.outcome.ambiguous = r.ambiguous;
    h.outcome.note = r.note;
}

void carver::carve_compressed(const hit_checks& hit, const image& contents, bool printed, std::uint64_t reached) {
    if (!printed)
        ++unprinted_;
    if (const std::optional<skip_reason> why = carve_refusal(hit.header)) {
        const busy_while writing;
        if (!report_.add_skipped(hit, *why))
            fail_write(report_.failed_path(), report_.failed_errno());
        return;
    }
    const std::string name = std::to_string(hit.position) + "-" + std::to_string(hit.place.inode) + "-" +
                             std::to_string(hit.place.file_offset) + file_extension(hit.header.format);
    const std::string path = dir_ + "/" + name;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (disk_failed(errno))
            fail_write(path, errno);
        const busy_while writing;
        if (!report_.add_skipped(hit, skip_reason::create_failed))
            fail_write(report_.failed_path(), report_.failed_errno());
        return;
    }
    // What the file holds of the store: the rest of it may be missing.
    const std::uint64_t size = *hit.header.file_eof;
    const std::uint64_t kept = std::min(size, contents.size - hit.place.file_offset);
    unread_bytes unread;
    digest::hex digests;
    // Outside the guard: a stop signal acted on between the reads closes
    // the report, with this store as stopped.
    compressed_ = being_written{hit, carve_outcome{name, kept, carve_end::stopped, {}}};
    compressed_->outcome.how = recovery::filesystem;
    bool written = write_runs(contents, {{0, hit.place.file_offset, kept}}, kept, fd, unread, reached);
    int err = errno;
    const bool hashed = written && digest_file(fd, kept, digests, reached);
    // A network or FUSE file system may report a failed write only here.
    if (::close(fd) != 0 && errno != EINTR && written) {
        written = false;
        err = errno;
    }
    if (!written) {
        // Reported as cut short, as a carve open when the disk fails is.
        fail_write(path, err);
    }
    compressed_.reset();
    const busy_while guard;
    carve_outcome outcome{name, kept, kept < size ? carve_end::image_ended : carve_end::complete, digests};
    outcome.how = recovery::filesystem;
    if (!hashed)
        outcome.note = "its carve could not be read back to be hashed";
    if (unread.total > 0)
        outcome.note = std::to_string(unread.total) + " bytes of its file, from byte " +
                       std::to_string(unread.first) + " on, could not be read through its file system: they are zeros";
    held h{hit, std::move(outcome), {}};
    if (written)
        search_deleted_mail(h);
    if (!report_.add_carved(h.hit, h.outcome))
        fail_write(report_.failed_path(), report_.failed_errno());
}

void carver::end_compressed(carve_end how) {
    if (!compressed_)
        return;
    compressed_->outcome.end = how;
    report_.add_carved(compressed_->hit, compressed_->outcome);
    compressed_.reset();
}

namespace {

// What became of following a held store's file, before what the rebuild
// says.
void prepend_note(std::string& note, const std::string& first) {
    if (!first.empty())
        note = note.empty() ? first : first + "; " + note;
}

// The folder the deleted mail of the carve named `carve` goes to, beside
// it: 1048576.pst's into 1048576.deleted, a compressed file's store
// 1048576-65-0.pst's into 1048576-65-0.deleted (two stores of one file
// share its position).
std::string deleted_folder(const std::string& carve) { return carve.substr(0, carve.rfind('.')) + ".deleted"; }

}  // namespace

namespace {

// What a store's counts leave unsaid: the B-tree pages that failed, under
// which nothing is counted.
void add_lost_pages(std::string& note, const store_counts& s) {
    if (!s.checked || s.pages_lost() == 0)
        return;
    const std::string lost = std::to_string(s.pages_lost()) + (s.pages_lost() == 1 ? " B-tree page was" : " B-tree pages were") +
                             " lost: the blocks and messages listed under " + (s.pages_lost() == 1 ? "it" : "them") +
                             " are unknown and not counted";
    note = note.empty() ? lost : note + "; " + lost;
}

}  // namespace

// Adds held store h to the report.
void carver::report_one(held& h) {
    // First, while its notes are as report_held would add to them: a stop
    // during the hash reports it from there.
    if (h.carve_unhashed) {
        hash_carve_after(h.outcome, false, false);
        h.carve_unhashed = false;
    }
    add_lost_pages(h.outcome.note, h.hit.store);
    if (whole_full_ && h.outcome.how == recovery::rebuilt)
        h.outcome.note += std::string(h.outcome.note.empty() ? "" : "; ") + "only the first " +
                          std::to_string(MOST_WHOLE_KEPT) + " stores found whole were kept to tell its blocks from theirs";
    prepend_note(h.outcome.note, h.file_note);
    h.file_note.clear();
    search_deleted_mail(h);
    const busy_while writing;
    if (!report_.add_carved(h.hit, h.outcome))
        fail_write(report_.failed_path(), report_.failed_errno());
}

// Reports the stores still held back as they stand, saying why they were
// not rebuilt; and removes a copy left half-written.
void carver::report_held(const char* why, bool stopped) {
    if (!rebuilding_.empty()) {
        ::unlink(rebuilding_.c_str());
        rebuilding_.clear();
    }
    // The store being searched for deleted mail, as it stands: the
    // messages written so far are in the report already. A store held
    // for the rebuild is searched while it is still held: it is reported
    // once, as searched.
    std::optional<std::uint64_t> searched;
    if (searching_) {
        searched = searching_->hit.position;
        held h = std::move(*searching_);
        searching_.reset();
        if (h.outcome.deleted) {
            h.outcome.deleted->stopped = true;
            if (h.outcome.deleted->note.empty())
                h.outcome.deleted->note = write_failing ? "the search ended when writing in the carve folder failed"
                                                        : "the search ended with the run";
        }
        report_.add_carved(h.hit, h.outcome);
    }
    for (held& h : held_) {
        if (searched && h.hit.position == *searched)
            continue;
        // One settled by the rebuild (or its file) says so already.
        if (!h.hit.store.whole() && h.outcome.note.empty())
            h.outcome.note = why;
        add_lost_pages(h.outcome.note, h.hit.store);
        prepend_note(h.outcome.note, h.file_note);
        if (h.carve_unhashed)
            hash_carve_after(h.outcome, true, stopped);
        if (!report_.add_carved(h.hit, h.outcome))
            break;
    }
    held_.clear();
}

namespace {

// busy_while's opposite, for the search for deleted mail inside a carve's
// end: the carves are in order there, so a stop may close the report.
struct not_busy {
    bool was = busy;
    not_busy() { busy = false; }
    ~not_busy() { busy = was; }
    not_busy(const not_busy&) = delete;
    not_busy& operator=(const not_busy&) = delete;
};

}  // namespace

// Searches the carved store of h for deleted mail (messages/deleted.hpp),
// writing each message into DIR/POSITION.deleted/ and its fileobject into
// the report, and puts what was found in h's outcome. The carve's file is
// final by now, and is read from it: a store rebuilt or copied through its
// file system is searched as written.
void carver::search_deleted_mail(held& h) {
    if (carve_refusal(h.hit.header) || h.outcome.end == carve_end::write_failed)
        return;
    const std::string path = dir_ + "/" + h.outcome.filename;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        deleted_summary d;
        d.not_searched = std::string("its carve could not be read: ") + std::strerror(errno);
        h.outcome.deleted = d;
        return;
    }
    struct context {
        carver& c;
        std::uint64_t store, eof;
        progress_phase* phase;
    } ctx{*this, h.hit.position, h.hit.header.file_eof.value_or(0), nullptr};
    deleted_sink sink;
    sink.ctx = &ctx;
    sink.begin = [](void* p) { static_cast<context*>(p)->c.message_digest_.emplace(); };
    sink.bytes = [](void* p, const unsigned char* b, std::size_t n) { static_cast<context*>(p)->c.message_digest_->update(b, n); };
    sink.done = [](void* p, const deleted_message& m) {
        auto& x = *static_cast<context*>(p);
        const busy_while writing;
        if (!x.c.report_.add_deleted_message(x.store, m, x.c.message_digest_->finish()))
            x.c.fail_write(x.c.report_.failed_path(), x.c.report_.failed_errno());
        return true;
    };
    // The line shows the pass over the store; what is read after it (the
    // messages' blocks again) is not counted against the store's size.
    progress_phase phase("searching the store at " + std::to_string(h.hit.position) + " for deleted mail",
                         h.hit.header.file_eof.value_or(0));
    sink.poll = [](void* p) {
        auto& x = *static_cast<context*>(p);
        checkpoint(x.c.reached_);
        if (x.c.searching_ && x.c.searching_->outcome.deleted)
            x.phase->step(std::min(x.c.searching_->outcome.deleted->read_bytes, x.eof));
    };
    ctx.phase = &phase;
    const store_in_file file{fd};
    deleted_failure failure;
    // The search fills the summary of the copy a stop would report.
    searching_ = h;
    searching_->outcome.deleted.emplace();
    bool ok;
    {
        const not_busy searching;
        ok = search_deleted(h.hit.header, file.reader(), dir_, deleted_folder(h.outcome.filename), sink,
                            *searching_->outcome.deleted, failure, h.outcome.by_trailers);
    }
    ::close(fd);
    h.outcome.deleted = searching_->outcome.deleted;
    searching_.reset();
    if (!ok) {
        searching_ = h;
        fail_write(failure.path, failure.err);
    }
}

void carver::finish(carve_end cut, run_end how) {
    {
        const busy_while writing;
        while (!open_.empty())
            end_carve(open_.size() - 1, cut);
    }
    // Outside the guard: a stop during the rebuild's pass closes the
    // report from at_stop, with the stores still held reported as carved.
    if (how == run_end::finished && !held_.empty())
        rebuild_held();
    const busy_while writing;
    end_compressed(cut);
    report_held(how == run_end::stopped ? "not rebuilt: the run was stopped first" : "not rebuilt: the run ended first",
                how == run_end::stopped);
    if (source_digests_ && !report_.add_source_digests(img_->path, *source_digests_))
        fail_write(report_.failed_path(), report_.failed_errno());
    if (!report_.close(how, out_count() + unprinted_)) {
        if (report_.failed_path() == report_.path() && report_.failed_errno() == EEXIST)
            die(1, "%s\n", name_taken_message(report_).c_str());
        fail_write(report_.failed_path(), report_.failed_errno());
    }
    finished_ = true;
    active = nullptr;
}

// The carve folder's disk failed: what is complete is reported, the
// carves still open as cut short, and the run ends with status 1. The hits
// queued for standard output are written first.
void carver::fail_write(const std::string& path, int err, const std::string& after) {
    // Every caller leaves the carves in order, whatever it was writing: a
    // reader of standard output gone by now ends the process through the
    // stop hook, which closes the report, as this failure.
    busy = false;
    write_failing = true;
    out_flush();
    active = nullptr;
    if (!finished_) {
        finished_ = true;
        while (!open_.empty())
            end_carve(open_.size() - 1, carve_end::write_failed);
        end_compressed(carve_end::write_failed);
        report_held("not rebuilt: writing in the carve folder failed", false);
        report_.close(run_end::write_failed, out_count() + unprinted_);
    }
    // "Failed to write PATH", the line scripts know, then why.
    const std::string why = err != 0 ? std::string(": ") + std::strerror(err) : std::string();
    die(1, "Failed to write %s\n", (path + why + after).c_str());
}

void abandon_carving(run_end how) {
    if (active == nullptr || busy)
        return;
    if (write_failing)
        how = run_end::write_failed;
    carver* c = active;
    active = nullptr;
    c->finish(how == run_end::write_failed ? carve_end::write_failed : carve_end::stopped, how);
}

void stop_carving() { abandon_carving(run_end::stopped); }
