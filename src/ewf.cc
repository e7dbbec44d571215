#include "ewf.hpp"

#include <fcntl.h>
#include <libewf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

inline constexpr std::uint64_t NO_READ = ~std::uint64_t{0};

struct ewf_reader {
    libewf_handle_t* handle = nullptr;
    std::string path;  // the first segment, as given: ewf_open_again opens it again
    std::uint64_t media_size = 0;
    std::uint32_t chunk_size = 0;
    std::uint32_t sector_size = 0;
    std::uint64_t span_from = NO_READ;  // media position of the first read since the handle opened
};

namespace {

// Segment files one handle keeps open at a time. libewf keeps every segment
// of the set open by default: a 1 TiB disk in the usual 1.4 GiB segments is
// some 730 files per handle, and eight handles would pass the usual limit
// of 1024 descriptors. The media is read in order, so it moves from one
// segment to the next and seldom needs more than two at once. Two is also
// the most that works in libewf 20140813: with a limit of 3 or more, a
// random read of a 52-segment set failed 1 time in 3000 ("missing chunk
// data") and a sequential one 55 times in 520; with 4 a set of 3 segments
// did not open, so the limit also stays within the number of segments.
// With 1 or 2, no read failed.
constexpr int OPEN_SEGMENTS = 2;

// Media bytes a handle reads before it is opened afresh. libewf 20140813
// loads a segment's table of chunks when a read first needs it, about 116
// bytes a chunk in table sections of up to 64 Ki chunks (7.3 MiB), and
// keeps every table until the handle closes: 31 MiB of heap after reading
// an 8 GiB set through one handle, which would be 4 GiB for 1 TiB. A fresh
// handle costs 9 ms to open and load its first section of 64 Ki chunks; at
// every 1 GiB that is about 1% of the reading time, and the handle holds
// the tables of at most 1 GiB of media and the section it runs into.
constexpr std::uint64_t RENEW_AFTER = EWF_RENEW_AFTER;

// The first bytes of each kind of segment.
struct signature {
    const char* bytes;
    std::size_t len;
    ewf_kind kind;
    const char* name;  // for messages
};
constexpr signature SIGNATURES[] = {
    {"EVF\x09\x0D\x0A\xFF\x00", 8, ewf_kind::ewf1, "EWF"},
    {"EVF2\x0D\x0A\x81\x00", 8, ewf_kind::unsupported, "Ex01 (EWF version 2)"},
    {"LVF\x09\x0D\x0A\xFF\x00", 8, ewf_kind::unsupported, "L01 (logical evidence)"},
    {"LEF2\x0D\x0A\x81\x00", 8, ewf_kind::unsupported, "Lx01 (logical evidence, EWF version 2)"},
};
constexpr std::size_t SIGNATURE_LEN = 8;

// A segment shorter than its file header and the first section descriptor
// cannot hold any media.
constexpr std::uint64_t SECTION_LEN = 76;
constexpr std::uint64_t SHORTEST_SEGMENT = 13 + SECTION_LEN;

// Reads up to n bytes at off; returns how many arrived.
std::size_t read_at(int fd, void* dst, std::size_t n, off_t off) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd, static_cast<char*>(dst) + got, n - got, off + static_cast<off_t>(got));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        got += static_cast<std::size_t>(r);
    }
    return got;
}

const signature* match_signature(int fd) {
    char head[SIGNATURE_LEN];
    if (read_at(fd, head, sizeof head, 0) != sizeof head)
        return nullptr;
    for (const signature& s : SIGNATURES)
        if (std::memcmp(head, s.bytes, s.len) == 0)
            return &s;
    return nullptr;
}

// Writes one line into why, cut to whylen.
[[gnu::format(printf, 3, 4)]] void say(char* why, std::size_t whylen, const char* format, ...) {
    if (why == nullptr || whylen == 0)
        return;
    va_list args;
    va_start(args, format);
    std::vsnprintf(why, whylen, format, args);
    va_end(args);
}

// libewf's error, its causes joined into one line, and freed. The
// backtrace names the deepest cause first ("unsupported segment file
// signature"), where the error's own message is the outermost and least
// telling one ("unable to open handle using a file IO pool").
void say_libewf(char* why, std::size_t whylen, const char* what, libewf_error_t*& error) {
    char trace[1024] = "no reason given";
    if (error != nullptr && libewf_error_backtrace_sprint(error, trace, sizeof trace) > 0) {
        for (char* c = trace; *c != '\0'; ++c)
            if (*c == '\n' || *c == '\r')
                *c = ' ';
        std::size_t len = std::strlen(trace);
        while (len > 0 && (trace[len - 1] == ' ' || trace[len - 1] == '.'))
            trace[--len] = '\0';
    }
    libewf_error_free(&error);
    say(why, whylen, "%s: libewf: %s", what, trace);
}

// The name of the segment after name, into next: .E01 to .E99, then .EAA
// to .EZZ, .FAA and on to .ZZZ, each in the case that name uses. False
// when name has no such extension or next is too small.
bool next_segment_name(const char* name, char* next, std::size_t nextlen) {
    const std::size_t n = std::strlen(name);
    if (n < 4 || name[n - 4] != '.' || n >= nextlen)
        return false;
    std::memcpy(next, name, n + 1);
    char* ext = next + n - 3;
    const char a = (ext[0] >= 'a' && ext[0] <= 'z') ? 'a' : 'A';
    const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    if (is_digit(ext[1]) && is_digit(ext[2])) {
        const int number = (ext[1] - '0') * 10 + (ext[2] - '0') + 1;
        if (number <= 99) {
            ext[1] = static_cast<char>('0' + number / 10);
            ext[2] = static_cast<char>('0' + number % 10);
        } else {
            ext[1] = ext[2] = a;
        }
        return true;
    }
    for (int i = 2; i >= 0; --i) {  // count in letters, the last fastest
        if (ext[i] != a + 25) {
            ++ext[i];
            break;
        }
        ext[i] = a;
    }
    return true;
}

// Whether a segment ends as a whole one does: with the descriptor of the
// section that closes every segment, "next" (more segments follow) or
// "done" (the last). Asked only once libewf has found the set corrupted,
// to say which segment is at fault; libewf alone decides what is read.
enum class segment_end { whole_next, whole_done, cut };

segment_end end_of_segment(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) < SHORTEST_SEGMENT)
        return segment_end::cut;
    char type[16];
    if (read_at(fd, type, sizeof type, st.st_size - static_cast<off_t>(SECTION_LEN)) != sizeof type)
        return segment_end::cut;
    static const char zeros[12] = {};
    if (std::memcmp(type + 4, zeros, sizeof zeros) != 0)
        return segment_end::cut;
    if (std::memcmp(type, "next", 4) == 0)
        return segment_end::whole_next;
    if (std::memcmp(type, "done", 4) == 0)
        return segment_end::whole_done;
    return segment_end::cut;
}

struct fd_guard {
    int fd;
    ~fd_guard() {
        if (fd >= 0)
            ::close(fd);
    }
};

// Checks that a segment can be opened, is long enough to hold media, and
// is an EWF segment that libewf reads. The first is named as the image.
bool check_segment(const char* name, bool first, char* why, std::size_t whylen) {
    const char* what = first ? "" : "segment ";
    const fd_guard f{::open(name, O_RDONLY | O_CLOEXEC)};
    struct stat st;
    if (f.fd < 0 || ::fstat(f.fd, &st) != 0) {
        say(why, whylen, "%s%s cannot be opened: %s", what, name, std::strerror(errno));
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        say(why, whylen, "%s%s is not a regular file", what, name);
        return false;
    }
    if (static_cast<std::uint64_t>(st.st_size) < SHORTEST_SEGMENT) {
        say(why, whylen, "%s%s is truncated: %lld bytes", what, name, static_cast<long long>(st.st_size));
        return false;
    }
    const signature* s = match_signature(f.fd);
    if (s == nullptr) {
        say(why, whylen, "%s%s is not an EWF %s", what, name, first ? "image" : "segment");
        return false;
    }
    if (s->kind != ewf_kind::ewf1) {
        say(why, whylen, "%s%s is an %s segment, which this reader does not read", what, name, s->name);
        return false;
    }
    return true;
}

// Names the segment at fault in a set that libewf refused or found
// corrupted: the first that is cut short, or the one missing after the
// last found. libewf reads nothing from a cut segment, nor from any after
// it, and reads the media that missing segments held as chunks in error.
// False when every segment looks whole.
bool say_damaged_segment(char* const names[], int count, char* why, std::size_t whylen) {
    for (int i = 0; i < count; ++i) {
        const fd_guard f{::open(names[i], O_RDONLY | O_CLOEXEC)};
        const segment_end end = f.fd < 0 ? segment_end::cut : end_of_segment(f.fd);
        if (end == segment_end::cut) {
            say(why, whylen, "segment %s is truncated", names[i]);
            return true;
        }
        if (end == segment_end::whole_next && i + 1 == count) {
            char next[4096];
            if (next_segment_name(names[i], next, sizeof next))
                say(why, whylen, "segment %s is missing", next);
            else
                say(why, whylen, "the segment after %s is missing", names[i]);
            return true;
        }
    }
    return false;
}

libewf_handle_t* open_handle(char* const names[], int count, char* why, std::size_t whylen) {
    libewf_error_t* error = nullptr;
    libewf_handle_t* handle = nullptr;
    if (libewf_handle_initialize(&handle, &error) != 1) {
        say_libewf(why, whylen, names[0], error);
        return nullptr;
    }
    if (libewf_handle_set_maximum_number_of_open_handles(handle, std::min(count, OPEN_SEGMENTS), &error) != 1 ||
        libewf_handle_open(handle, names, count, LIBEWF_OPEN_READ, &error) != 1) {
        if (say_damaged_segment(names, count, why, whylen))
            libewf_error_free(&error);
        else
            say_libewf(why, whylen, names[0], error);
        libewf_handle_free(&handle, nullptr);
        return nullptr;
    }
    const int corrupted = libewf_handle_segment_files_corrupted(handle, &error);
    if (corrupted != 0) {
        if (corrupted < 0)
            say_libewf(why, whylen, names[0], error);
        else if (!say_damaged_segment(names, count, why, whylen))
            say(why, whylen, "segment set %s is corrupted", names[0]);
        libewf_handle_close(handle, nullptr);
        libewf_handle_free(&handle, nullptr);
        return nullptr;
    }
    return handle;
}

bool read_geometry(ewf_reader& r, char* why, std::size_t whylen) {
    libewf_error_t* error = nullptr;
    size64_t media_size = 0;
    size32_t chunk_size = 0;
    std::uint32_t sector_size = 0;
    if (libewf_handle_get_media_size(r.handle, &media_size, &error) != 1 ||
        libewf_handle_get_chunk_size(r.handle, &chunk_size, &error) != 1 ||
        libewf_handle_get_bytes_per_sector(r.handle, &sector_size, &error) != 1) {
        say_libewf(why, whylen, r.path.c_str(), error);
        return false;
    }
    if (chunk_size == 0 || sector_size == 0) {
        say(why, whylen, "%s: chunk of %u bytes, sector of %u bytes", r.path.c_str(), chunk_size, sector_size);
        return false;
    }
    r.media_size = media_size;
    r.chunk_size = chunk_size;
    r.sector_size = sector_size;
    return true;
}

// Reads [pos, pos + n) in one call; true when all n bytes came back.
bool read_range(ewf_reader* r, std::uint64_t pos, unsigned char* dst, std::size_t n) {
    libewf_error_t* error = nullptr;
    const ssize_t got = libewf_handle_read_random(r->handle, dst, n, static_cast<off64_t>(pos), &error);
    libewf_error_free(&error);
    return got >= 0 && static_cast<std::size_t>(got) == n;
}

// The first media byte of [pos, pos + n) that lies in a chunk libewf has
// listed as failed, or end when none does. The list is the only sign of a
// bad chunk: its bytes come back as zeros and the read succeeds. libewf
// merges a chunk into a range listed before (a neighbour, or the same chunk
// read again), so the number of entries does not grow with each bad chunk
// read, and the ranges themselves are searched.
std::uint64_t first_failed_byte(ewf_reader* r, std::uint64_t pos, std::size_t n) {
    const std::uint64_t end = pos + n;
    libewf_error_t* error = nullptr;
    std::uint32_t ranges = 0;
    if (libewf_handle_get_number_of_checksum_errors(r->handle, &ranges, &error) != 1) {
        libewf_error_free(&error);
        return pos;  // cannot tell, so nothing is vouched for
    }
    std::uint64_t first = end;
    for (std::uint32_t i = 0; i < ranges; ++i) {
        std::uint64_t sector = 0, sectors = 0;
        if (libewf_handle_get_checksum_error(r->handle, i, &sector, &sectors, &error) != 1) {
            libewf_error_free(&error);
            return pos;
        }
        const std::uint64_t lo = std::max(sector * r->sector_size, pos);
        const std::uint64_t hi = std::min((sector + sectors) * r->sector_size, end);
        if (lo < hi)
            first = std::min(first, lo);
    }
    return first;
}

// How many bytes from pos on lie before the chunk that holds bad.
std::size_t good_before(const ewf_reader* r, std::uint64_t pos, std::uint64_t bad) {
    const std::uint64_t chunk_start = bad - bad % r->chunk_size;
    return chunk_start > pos ? static_cast<std::size_t>(chunk_start - pos) : 0;
}

// After a read of the whole range failed: reads it again a chunk at a time
// to find the first chunk that cannot be read.
bool read_by_chunks(ewf_reader* r, std::uint64_t pos, unsigned char* dst, std::size_t n, std::size_t& good) {
    const std::uint64_t end = pos + n;
    for (std::uint64_t at = pos; at < end;) {
        const std::uint64_t next = std::min(end, at - at % r->chunk_size + r->chunk_size);
        const auto len = static_cast<std::size_t>(next - at);
        if (!read_range(r, at, dst + (at - pos), len)) {
            good = static_cast<std::size_t>(at - pos);
            return false;
        }
        const std::uint64_t bad = first_failed_byte(r, at, len);
        if (bad < next) {
            good = good_before(r, pos, bad);
            return false;
        }
        at = next;
    }
    good = n;
    return true;
}

// Opening a set converts the dates in its header with the C library's
// time zone functions, which ThreadSanitizer finds racing when handles
// open in several threads at once (in tzset, called by libewf's date
// conversion). Opening is rare, so opens take turns.
std::mutex opening;

// Opens the set that path starts, every segment checked first.
libewf_handle_t* open_set(const char* path, char* why, std::size_t whylen) {
    const std::lock_guard<std::mutex> turn(opening);
    if (!check_segment(path, true, why, whylen))
        return nullptr;
    libewf_error_t* error = nullptr;
    char** names = nullptr;
    int count = 0;
    if (libewf_glob(path, std::strlen(path), LIBEWF_FORMAT_UNKNOWN, &names, &count, &error) != 1) {
        say_libewf(why, whylen, path, error);
        return nullptr;
    }
    libewf_handle_t* handle = nullptr;
    bool checked = true;
    for (int i = 1; i < count && checked; ++i)
        checked = check_segment(names[i], false, why, whylen);
    if (checked)
        handle = open_handle(names, count, why, whylen);
    libewf_glob_free(names, count, nullptr);
    return handle;
}

void close_handle(libewf_handle_t*& handle) {
    if (handle == nullptr)
        return;
    libewf_handle_close(handle, nullptr);
    libewf_handle_free(&handle, nullptr);
}

// Swaps the handle for a fresh one once its reads have spanned RENEW_AFTER
// bytes of media, to let go of the chunk tables it has loaded. The span, not
// the bytes read, is what loads tables: a handle of one of several threads
// reads every few units but passes over all of the media. Should the set no
// longer open (a segment gone), the old handle goes on, and its reads find
// what is lost.
void renew_when_due(ewf_reader* r, std::uint64_t pos, std::size_t n) {
    if (r->span_from == NO_READ || pos < r->span_from)
        r->span_from = pos;
    if (pos + n - r->span_from < RENEW_AFTER)
        return;
    r->span_from = pos;
    char ignored[8];
    libewf_handle_t* fresh = open_set(r->path.c_str(), ignored, sizeof ignored);
    if (fresh == nullptr)
        return;
    close_handle(r->handle);
    r->handle = fresh;
}

}  // namespace

ewf_kind ewf_detect(int fd) {
    const signature* s = match_signature(fd);
    return s == nullptr ? ewf_kind::none : s->kind;
}

ewf_reader* ewf_open(const char* path, char* why, std::size_t whylen) {
    auto* r = new (std::nothrow) ewf_reader;
    try {
        if (r != nullptr)
            r->path = path;
    } catch (const std::bad_alloc&) {
        delete r;
        r = nullptr;
    }
    if (r == nullptr) {
        say(why, whylen, "%s: out of memory", path);
        return nullptr;
    }
    r->handle = open_set(path, why, whylen);
    if (r->handle == nullptr || !read_geometry(*r, why, whylen)) {
        ewf_close(r);
        return nullptr;
    }
    return r;
}

ewf_reader* ewf_open_again(const ewf_reader* r, char* why, std::size_t whylen) {
    return ewf_open(r->path.c_str(), why, whylen);
}

std::uint64_t ewf_media_size(const ewf_reader* r) { return r->media_size; }

std::uint32_t ewf_chunk_size(const ewf_reader* r) { return r->chunk_size; }

bool ewf_read(ewf_reader* r, std::uint64_t pos, unsigned char* dst, std::size_t n, std::size_t& good) {
    good = 0;
    if (n == 0)
        return true;
    renew_when_due(r, pos, n);
    if (!read_range(r, pos, dst, n))
        return read_by_chunks(r, pos, dst, n, good);
    const std::uint64_t bad = first_failed_byte(r, pos, n);
    if (bad < pos + n) {
        good = good_before(r, pos, bad);
        return false;
    }
    good = n;
    return true;
}

void ewf_close(ewf_reader* r) {
    if (r == nullptr)
        return;
    close_handle(r->handle);
    delete r;
}
