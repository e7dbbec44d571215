#include "carve.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "image.hpp"
#include "out.hpp"
#include "progress.hpp"
#include "verify.hpp"

struct carver::carve {
    hit_checks hit;
    std::uint64_t size = 0;     // the store's declared size
    std::uint64_t written = 0;  // bytes written, from the header's first on
    int fd = -1;
    std::string filename;       // in the report's directory
    digest hash;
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
            fail_write(report_.failed_path());
    }
}

void carver::open_carve(const hit_checks& hit) {
    carve c(hit);
    c.filename = std::to_string(hit.position) + ".pst";
    const std::string path = dir_ + "/" + c.filename;
    // Nothing is ever overwritten: the folder was empty, and each position
    // is carved once.
    c.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (c.fd < 0) {
        const int err = errno;
        if (disk_failed(err))
            fail_write(path);
        if (!report_.add_skipped(hit, skip_reason::create_failed))
            fail_write(report_.failed_path());
        return;
    }
    open_.push_back(std::move(c));
}

void carver::take_bytes(const unsigned char* p, std::uint64_t pos, std::size_t n) {
    const busy_while writing;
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
            c.hash.update(from, done);
            c.roots.pass(c.written, from, done);
            c.written += done;
            if (done < len)
                fail_write(dir_ + "/" + c.filename);
        }
        if (c.written == c.size)
            end_carve(k, carve_end::complete);  // the last one moves to k
        else
            ++k;
    }
}

// Closes carve k and reports it; the last open carve takes its place.
void carver::end_carve(std::size_t k, carve_end how) {
    carve& c = open_[k];
    // A network or FUSE file system may report a failed write only here.
    if (::close(c.fd) != 0 && errno != EINTR && how != carve_end::write_failed) {
        c.fd = -1;
        fail_write(dir_ + "/" + c.filename);
    }
    c.fd = -1;
    // What a stream's carve found out as its bytes passed.
    hit_checks hit = c.hit;
    if (hit.btrees == btree_state::unchecked)
        hit.btrees = c.roots.state();
    if (hit.complete == completeness::unknown && how == carve_end::complete)
        hit.complete = completeness::yes;
    else if (hit.complete == completeness::unknown && how == carve_end::image_ended)
        hit.complete = completeness::truncated;
    const carve_outcome outcome{c.filename, c.written, how, c.hash.finish()};
    const bool reported = report_.add_carved(hit, outcome);
    if (k + 1 != open_.size())
        open_[k] = std::move(open_.back());
    open_.pop_back();
    if (!reported && how != carve_end::write_failed)
        fail_write(report_.failed_path());
}

void carver::finish(carve_end cut, run_end how) {
    const busy_while writing;
    while (!open_.empty())
        end_carve(open_.size() - 1, cut);
    if (!report_.close(how, out_count())) {
        if (report_.failed_path() == report_.path() && report_.failed_errno() == EEXIST)
            die(1, "%s\n", name_taken_message(report_).c_str());
        fail_write(report_.failed_path());
    }
    finished_ = true;
    active = nullptr;
}

// The carve folder's disk failed: what is complete is reported, the
// carves still open as cut short, and the run ends with status 1. The hits
// queued for standard output are written first.
void carver::fail_write(const std::string& path) {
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
        report_.close(run_end::write_failed, out_count());
    }
    die(1, "Failed to write %s\n", path.c_str());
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
