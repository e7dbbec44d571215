#include "report/report.hpp"

#include <fcntl.h>
#include <libxml/chvalid.h>
#include <libxml/globals.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlversion.h>
#include <libxml/xmlwriter.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>

#include "io/lazy.hpp"
#include "io/pool.hpp"
#include "io/out.hpp"

// Loaded when the first report or digest is made (see lazy.hpp).
#define XML(fn) LAZY(PSTFIND_XML_LIB, fn)
#define CRYPTO(fn) LAZY(PSTFIND_CRYPTO_LIB, fn)

#ifndef PSTFIND_VERSION
#error "PSTFIND_VERSION is set by CMake from the project's version"
#endif

// ---- digests ---------------------------------------------------------------

struct digest::state {
    EVP_MD_CTX* md5 = nullptr;
    EVP_MD_CTX* sha256 = nullptr;
    ~state() {
        CRYPTO(EVP_MD_CTX_free)(md5);
        CRYPTO(EVP_MD_CTX_free)(sha256);
    }
};

digest::digest() : s_(std::make_unique<state>()) {
    s_->md5 = CRYPTO(EVP_MD_CTX_new)();
    s_->sha256 = CRYPTO(EVP_MD_CTX_new)();
    if (s_->md5 == nullptr || s_->sha256 == nullptr || CRYPTO(EVP_DigestInit_ex)(s_->md5, CRYPTO(EVP_md5)(), nullptr) != 1 ||
        CRYPTO(EVP_DigestInit_ex)(s_->sha256, CRYPTO(EVP_sha256)(), nullptr) != 1)
        throw std::runtime_error("cannot set up MD5 and SHA-256");
}

digest::~digest() = default;

digest::digest(digest&&) noexcept = default;
digest& digest::operator=(digest&&) noexcept = default;

namespace {

// Pieces from this size on are hashed by two threads (digest::update).
constexpr std::size_t PARALLEL_FROM = std::size_t{256} << 10;

}  // namespace

void digest::update(const unsigned char* p, std::size_t n) {
    // Updates fail only on a context that was never set up, which the
    // constructor rules out.
    const auto sha256 = [this, p, n] { CRYPTO(EVP_DigestUpdate)(s_->sha256, p, n); };
    // A large piece has its SHA-256 taken on a thread of its own beside the
    // MD5: one after the other they hash at 0.51 GB/s here, side by side at
    // MD5's 0.73, and a copy of a store is hashed before it is reported. A
    // thread costs some 30 us, a fortieth of a MiB's MD5.
    std::optional<std::thread> beside;
    if (n >= PARALLEL_FROM) {
        try {
            const signals_blocked only_main_takes_them;
            beside.emplace(sha256);
        } catch (const std::system_error&) {
            // No thread to be had: the same work on this one.
        }
    }
    CRYPTO(EVP_DigestUpdate)(s_->md5, p, n);
    if (beside)
        beside->join();
    else
        sha256();
}

namespace {

std::string to_hex(const unsigned char* p, std::size_t n) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string s(2 * n, '0');
    for (std::size_t i = 0; i < n; ++i) {
        s[2 * i] = HEX[p[i] >> 4];
        s[2 * i + 1] = HEX[p[i] & 15];
    }
    return s;
}

std::string finish_one(EVP_MD_CTX* ctx) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    if (CRYPTO(EVP_DigestFinal_ex)(ctx, md, &len) != 1)
        throw std::runtime_error("cannot finish a digest");
    return to_hex(md, len);
}

}  // namespace

digest::hex digest::finish() { return {finish_one(s_->md5), finish_one(s_->sha256)}; }

// ---- words -----------------------------------------------------------------

const char* carve_end_name(carve_end e) noexcept {
    switch (e) {
    case carve_end::complete:
        return "complete";
    case carve_end::image_ended:
        return "image-ended";
    case carve_end::read_failed:
        return "read-failed";
    case carve_end::range_ended:
        return "range-ended";
    case carve_end::write_failed:
        return "write-failed";
    case carve_end::stopped:
        break;
    }
    return "stopped";
}

const char* recovery_name(recovery r) noexcept {
    switch (r) {
    case recovery::contiguous:
        return "contiguous";
    case recovery::filesystem:
        return "filesystem";
    case recovery::rebuilt:
        return "rebuilt";
    case recovery::needs_image_file:
        break;
    }
    return "needs-image-file";
}

const char* run_end_name(run_end e) noexcept {
    switch (e) {
    case run_end::finished:
        return "finished";
    case run_end::read_failed:
        return "read-failed";
    case run_end::write_failed:
        return "write-failed";
    case run_end::stopped:
        break;
    }
    return "stopped";
}

namespace {

const char* carve_end_text(carve_end e) {
    switch (e) {
    case carve_end::complete:
        return "";
    case carve_end::image_ended:
        return "the image ended before the size the header declares";
    case carve_end::read_failed:
        return "reading the image failed before the size the header declares";
    case carve_end::range_ended:
        return "the range scanned ended before the size the header declares";
    case carve_end::write_failed:
        return "writing the carve failed";
    case carve_end::stopped:
        break;
    }
    return "the run was stopped before the carve was complete";
}

const char* crc_name(crc_check c) {
    switch (c) {
    case crc_check::ok:
        return "ok";
    case crc_check::bad:
        return "bad";
    case crc_check::unverified:
        return "unverified";
    case crc_check::absent:
        break;
    }
    return "absent";
}

}  // namespace

// ---- text for XML ----------------------------------------------------------

namespace {

constexpr char REPLACEMENT[] = "\xEF\xBF\xBD";  // U+FFFD

// The code point that starts at p (n bytes left) and its length in len, or
// -1 when the bytes there are not UTF-8 of a character XML allows. The
// decoding is strict (no overlong forms, surrogates or stray continuation
// bytes), which libxml2's own decoder is not; whether XML allows the
// character is libxml2's call.
int xml_char_at(const unsigned char* p, std::size_t n, int& len) {
    const unsigned b = p[0];
    unsigned c = 0;
    std::size_t more = 0;
    unsigned lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (b < 0x80) {
        c = b;
    } else if (b >= 0xC2 && b <= 0xDF) {
        c = b & 0x1F, more = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
        c = b & 0x0F, more = 2;
        lo = b == 0xE0 ? 0xA0 : 0x80;
        hi = b == 0xED ? 0x9F : 0xBF;
    } else if (b >= 0xF0 && b <= 0xF4) {
        c = b & 0x07, more = 3;
        lo = b == 0xF0 ? 0x90 : 0x80;
        hi = b == 0xF4 ? 0x8F : 0xBF;
    } else {
        return -1;
    }
    if (more >= n)
        return -1;
    for (std::size_t k = 1; k <= more; ++k) {
        const unsigned t = p[k];
        if (t < (k == 1 ? lo : 0x80u) || t > (k == 1 ? hi : 0xBFu))
            return -1;
        c = c << 6 | (t & 0x3F);
    }
    len = static_cast<int>(more + 1);
    return xmlIsCharQ(c) ? static_cast<int>(c) : -1;
}

}  // namespace

std::string xml_safe(const std::string& bytes, bool& lossy) {
    lossy = false;
    std::string out;
    out.reserve(bytes.size());
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    for (std::size_t i = 0; i < bytes.size();) {
        int len = 0;
        if (xml_char_at(p + i, bytes.size() - i, len) < 0) {
            out += REPLACEMENT;
            lossy = true;
            ++i;
        } else {
            out.append(bytes, i, static_cast<std::size_t>(len));
            i += static_cast<std::size_t>(len);
        }
    }
    return out;
}

std::string shell_quote(const std::vector<std::string>& argv) {
    std::string out;
    for (const std::string& a : argv) {
        if (!out.empty())
            out += ' ';
        bool plain = !a.empty(), printable = true;
        const auto* p = reinterpret_cast<const unsigned char*>(a.data());
        for (std::size_t i = 0; i < a.size();) {
            const unsigned char b = p[i];
            const bool word = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
                              (b != 0 && std::string_view("_@%+=:,./-").find(static_cast<char>(b)) != std::string_view::npos);
            plain = plain && word;
            int len = 0;
            const int c = xml_char_at(p + i, a.size() - i, len);
            if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) {
                printable = false;
                break;
            }
            i += static_cast<std::size_t>(len);
        }
        if (plain) {
            out += a;
        } else if (printable) {
            // Inside single quotes everything is literal but the quote
            // itself, which closes, is escaped, and reopens.
            out += '\'';
            for (const char ch : a)
                out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
            out += '\'';
        } else {
            // ANSI-C quoting: the one form that carries control characters
            // and bytes that are not UTF-8 through a line of text.
            out += "$'";
            for (std::size_t i = 0; i < a.size();) {
                int len = 0;
                const int c = xml_char_at(p + i, a.size() - i, len);
                if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) {
                    const int n = c < 0 ? 1 : len;
                    for (int k = 0; k < n; ++k) {
                        char esc[5];
                        std::snprintf(esc, sizeof esc, "\\x%02x", unsigned{p[i + static_cast<std::size_t>(k)]});
                        out += esc;
                    }
                    i += static_cast<std::size_t>(n);
                    continue;
                }
                if (c == '\\' || c == '\'')
                    out += '\\';
                out.append(a, i, static_cast<std::size_t>(len));
                i += static_cast<std::size_t>(len);
            }
            out += '\'';
        }
    }
    return out;
}

// ---- the writer ------------------------------------------------------------

namespace {

// Allocated space kept ahead of what the report has written, topped up
// whenever less than half of it is left: enough for the fileobjects of
// the carves that a full disk cuts short, up to 64 of them of some 1.2 KiB
// each, and the document's end. 64 KiB were too few with 64 carves open:
// the report was lost, cut off mid-attribute.
constexpr std::uint64_t RESERVE = 256 * 1024;
// reserved_ on a file system that cannot allocate ahead: never topped up.
constexpr std::uint64_t NO_RESERVE = UINT64_MAX / 2;

const xmlChar* X(const char* s) { return reinterpret_cast<const xmlChar*>(s); }

std::string dec(std::uint64_t v) { return std::to_string(v); }

std::string hex8(std::uint32_t v) {
    char s[9];
    std::snprintf(s, sizeof s, "%08x", v);
    return s;
}

// A block id as the .eml it names is called: hexadecimal, 0x first.
std::string hex_id(std::uint64_t v) {
    char s[24];
    std::snprintf(s, sizeof s, "0x%" PRIx64, v);
    return s;
}

std::string utc_now() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    char s[32] = "";
    if (::gmtime_r(&t, &tm) != nullptr)
        std::strftime(s, sizeof s, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return s;
}

std::string compiler() {
#if defined(__clang__)
    return std::string("clang ") + __clang_version__;
#elif defined(__GNUC__)
    return std::string("GCC ") + __VERSION__;
#else
    return "unknown";
#endif
}

std::string user_name(uid_t uid) {
    struct passwd pw, *found = nullptr;
    char buf[4096];
    if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr)
        return found->pw_name;
    return {};
}

// Renames from to to unless something named to exists: atomically where
// the file system can, else by a hard link, which fails on an existing
// name too, and the old name's removal. False with errno set otherwise
// (EEXIST: the name is taken).
bool rename_without_replacing(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    // EINVAL: a file system that cannot rename so (NFS, many FUSE ones).
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    return ::link(from.c_str(), to.c_str()) == 0 && ::unlink(from.c_str()) == 0;
}

// libxml2 prints its own complaints (a failed flush, say) on standard
// error, where pstfind writes nothing but its own messages; the writer's
// failures go to its caller instead. libxml2 keeps these handlers per
// thread, so the guard silences only the thread that writes.
void ignore_generic(void*, const char*, ...) {}
void ignore_structured(void*, xmlErrorPtr) {}

struct quiet_libxml {
    xmlGenericErrorFunc generic = *XML(__xmlGenericError)();
    void* generic_ctx = *XML(__xmlGenericErrorContext)();
    xmlStructuredErrorFunc structured = *XML(__xmlStructuredError)();
    void* structured_ctx = *XML(__xmlStructuredErrorContext)();
    quiet_libxml() {
        XML(xmlSetGenericErrorFunc)(nullptr, ignore_generic);
        XML(xmlSetStructuredErrorFunc)(nullptr, ignore_structured);
    }
    ~quiet_libxml() {
        XML(xmlSetGenericErrorFunc)(generic_ctx, generic);
        XML(xmlSetStructuredErrorFunc)(structured_ctx, structured);
    }
    quiet_libxml(const quiet_libxml&) = delete;
    quiet_libxml& operator=(const quiet_libxml&) = delete;
};

}  // namespace

// A thin layer over libxml2's writer that remembers whether any call
// failed, so a document is written as straight-line code and checked once.
struct report_writer::xml {
    xmlTextWriterPtr w = nullptr;
    bool bad = false;

    void check(int rc) { bad = bad || rc < 0; }
    void start(const char* name) { check(XML(xmlTextWriterStartElement)(w, X(name))); }
    void end() { check(XML(xmlTextWriterEndElement)(w)); }
    void attr(const char* name, const std::string& value) {
        bool lossy = false;
        check(XML(xmlTextWriterWriteAttribute)(w, X(name), X(xml_safe(value, lossy).c_str())));
    }
    void text(const std::string& value) {
        bool lossy = false;
        check(XML(xmlTextWriterWriteString)(w, X(xml_safe(value, lossy).c_str())));
    }
    void element(const char* name, const std::string& value) {
        start(name);
        text(value);
        end();
    }
    // A digest, where there is one.
    void digest(const char* type, const std::string& value) {
        if (value.empty())
            return;
        start("hashdigest");
        attr("type", type);
        text(value);
        end();
    }
    // A stretch of a file and where on the image it lies.
    void run(const char* name, const byte_run& r) {
        start(name);
        attr("file_offset", std::to_string(r.file_offset));
        attr("img_offset", std::to_string(r.img_offset));
        attr("len", std::to_string(r.len));
        end();
    }
};

report_writer::report_writer() : x_(std::make_unique<xml>()) {}

report_writer::~report_writer() {
    const quiet_libxml quiet;
    if (x_->w != nullptr)
        XML(xmlFreeTextWriter)(x_->w);
    if (fd_ >= 0)
        ::close(fd_);
}

bool report_writer::fail(const std::string& path, int err) {
    if (!failed()) {
        failed_path_ = path;
        failed_errno_ = err;
    }
    return false;
}

void report_writer::reserve(std::uint64_t upto) {
    if (upto + RESERVE / 2 <= reserved_)
        return;
    const std::uint64_t want = upto + RESERVE;
    // Beyond the end of the file, which keeps its size: a killed run leaves
    // no trailing zeros. Where the file system cannot do it, the report
    // goes on without a reserve.
    if (::fallocate(fd_, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(reserved_),
                    static_cast<off_t>(want - reserved_)) == 0)
        reserved_ = want;
    else if (errno == EOPNOTSUPP || errno == ENOSYS)
        reserved_ = NO_RESERVE;
}

int report_writer::write_cb(void* ctx, const char* buf, int len) {
    auto* self = static_cast<report_writer*>(ctx);
    if (self->failed() || len < 0)
        return -1;
    const auto n = static_cast<std::size_t>(len);
    self->reserve(self->written_ + n);
    if (!write_all(self->fd_, buf, n)) {
        self->fail(self->partial_path_, errno);
        return -1;
    }
    self->written_ += n;
    return len;
}

bool report_writer::flush() {
    if (x_->bad || XML(xmlTextWriterFlush)(x_->w) < 0 || failed())
        return fail(partial_path_, failed() ? failed_errno_ : EIO);
    return true;
}

bool report_writer::open(const std::string& dir, const report_source& src) {
    XML(xmlCheckVersion)(LIBXML_VERSION);
    const quiet_libxml quiet;
    dir_ = dir;
    final_path_ = dir + "/report.xml";
    partial_path_ = final_path_ + ".partial";
    fd_ = ::open(partial_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ < 0)
        return fail(partial_path_, errno);
    reserve(0);
    xmlOutputBufferPtr out = XML(xmlOutputBufferCreateIO)(write_cb, nullptr, this, nullptr);
    if (out == nullptr)
        return fail(partial_path_, ENOMEM);
    x_->w = XML(xmlNewTextWriter)(out);
    if (x_->w == nullptr) {
        XML(xmlOutputBufferClose)(out);
        return fail(partial_path_, ENOMEM);
    }
    xml& x = *x_;
    x.check(XML(xmlTextWriterSetIndent)(x.w, 1));
    x.check(XML(xmlTextWriterSetIndentString)(x.w, X("  ")));
    x.check(XML(xmlTextWriterStartDocument)(x.w, "1.0", "UTF-8", nullptr));
    x.start("dfxml");
    x.attr("version", "1.1.0");
    x.attr("xmlns", "http://www.forensicswiki.org/wiki/Category:Digital_Forensics_XML");
    x.attr("xmlns:dc", "http://purl.org/dc/elements/1.1/");
    x.attr("xmlns:pstfind", PSTFIND_NS);

    x.start("metadata");
    x.element("dc:type", "Carve Report");
    x.end();

    x.start("creator");
    x.element("program", "pstfind");
    x.element("version", PSTFIND_VERSION);
    x.start("build_environment");
    x.element("compiler", compiler());
    const std::pair<const char*, std::string> libs[] = {
        {"zlib", zlibVersion()},
        {"libxml2", LIBXML_DOTTED_VERSION},
        {"OpenSSL", CRYPTO(OpenSSL_version)(OPENSSL_VERSION_STRING)},
    };
    for (const auto& [name, version] : libs) {
        x.start("library");
        x.attr("name", name);
        x.attr("version", version);
        x.end();
    }
    x.end();
    x.start("execution_environment");
    struct utsname u;
    if (::uname(&u) == 0) {
        x.element("os_sysname", u.sysname);
        x.element("os_release", u.release);
        x.element("os_version", u.version);
        x.element("host", u.nodename);
        x.element("arch", u.machine);
    }
    x.element("command_line", shell_quote(src.argv));
    x.element("uid", dec(::geteuid()));
    if (const std::string name = user_name(::geteuid()); !name.empty())
        x.element("username", name);
    x.element("start_time", utc_now());
    x.end();
    x.end();  // creator

    x.start("source");
    bool lossy = false;
    x.element("image_filename", xml_safe(src.image_path, lossy));
    if (src.image_size)
        x.element("image_size", dec(*src.image_size));
    // A path that is not UTF-8 of XML characters cannot be text in the
    // document; its exact bytes follow in hexadecimal.
    if (lossy)
        x.element("pstfind:image_filename_hex",
                  to_hex(reinterpret_cast<const unsigned char*>(src.image_path.data()), src.image_path.size()));
    x.end();
    return flush();
}

bool report_writer::write_hit(const hit_checks& hit) {
    xml& x = *x_;
    const pst_header& h = hit.header;
    x.start("pstfind:hit");
    x.attr("position", dec(hit.position));
    if (h.header_size != 0) {
        x.attr("format", format_name(h.format));
        x.attr("version", dec(h.version));
        x.attr("header", verdict_name(h.verdict()));
        if (h.sentinel) {
            x.attr("sentinel", h.sentinel_ok() ? "ok" : "wrong");
            if (!h.sentinel_ok())
                x.attr("sentinel_value", dec(*h.sentinel));
        }
        if (h.file_eof)
            x.attr("size", dec(*h.file_eof));
    }
    x.attr("complete", completeness_name(hit.complete));
    if (h.crypt_method)
        x.attr("encryption", crypt_method_label(*h.crypt_method).c_str());
    if (h.amap_valid)
        x.attr("amap_valid", dec(*h.amap_valid));
    x.attr("btrees", btree_name(hit.btrees));
    const auto checksum = [&](const char* of, crc_check c, std::uint32_t stored, std::uint32_t computed) {
        x.start("pstfind:checksum");
        x.attr("of", of);
        x.attr("result", crc_name(c));
        if (c == crc_check::ok || c == crc_check::bad) {
            x.attr("stored", hex8(stored));
            x.attr("computed", hex8(computed));
        }
        x.end();
    };
    if (h.header_size != 0) {
        checksum("header-partial", h.crc_partial, h.crc_partial_stored, h.crc_partial_computed);
        if (h.crc_full != crc_check::absent)
            checksum("header-full", h.crc_full, h.crc_full_stored, h.crc_full_computed);
    }
    if (hit.place.located)
        write_place(hit.place);
    return !x.bad;
}

// Where the hit lies (--files): DFXML's own names for a file's fields,
// in pstfind's namespace, since the fileobject's own are the carve's.
void report_writer::write_place(const file_place& p) {
    xml& x = *x_;
    x.start("pstfind:source_file");
    if (p.in_partition) {
        x.attr("partition", dec(p.partition));
        x.attr("partition_start", dec(p.part_start));
    }
    if (!p.fs.empty())
        x.attr("ftype_str", p.fs);
    x.attr("alloc", byte_state_name(p.state));
    x.attr("stored", p.compressed ? "compressed" : "as-is");
    if (p.in_file) {
        x.attr("inode", dec(p.inode));
        x.attr("offset", dec(p.file_offset));
        x.element("pstfind:filename", p.path);
        // Not DFXML's byte_run: a reader that lists the carve's runs
        // would take it for one of them.
        x.run("pstfind:file_run", byte_run{p.run_file_offset, p.run_img_offset, p.run_len});
    }
    x.end();
}

// The file that holds the hit, in DFXML's own elements as a file walk
// writes a file's (its path from the root, the file system counted from
// 1, its size, allocated or not, compressed, its metadata address): the
// parent_object of the fileobject, which DFXML readers take for the file
// an object was found in. First in the fileobject, as DFXML orders it.
void report_writer::write_parent(const file_place& p) {
    if (!p.in_file)
        return;
    xml& x = *x_;
    x.start("parent_object");
    x.element("filename", p.path.size() > 1 && p.path[0] == '/' ? p.path.substr(1) : p.path);
    if (p.volume != 0)
        x.element("partition", dec(p.volume));
    x.element("filesize", dec(p.file_size));
    x.element(p.state == byte_state::allocated ? "alloc" : "unalloc", "1");
    if (p.compressed)
        x.element("compressed", "1");
    x.element("inode", dec(p.inode));
    x.end();
}

// Where the object's bytes were found, after its filename and size: the
// file system counted from 1, and whether they were allocated (a deleted
// file's bytes are not).
void report_writer::write_found(const file_place& p, const char* size) {
    xml& x = *x_;
    if (p.volume != 0)
        x.element("partition", dec(p.volume));
    if (size != nullptr)
        x.element("filesize", size);
    if (p.state != byte_state::unknown)
        x.element(p.state == byte_state::allocated ? "alloc" : "unalloc", "1");
}

void report_writer::write_store(const hit_checks& hit, const carve_outcome* carve) {
    const store_counts& s = hit.store;
    if (!s.checked && (carve == nullptr || carve->how != recovery::needs_image_file))
        return;
    xml& x = *x_;
    x.start("pstfind:store");
    if (carve != nullptr)
        x.attr("recovery", recovery_name(carve->how));
    if (s.checked) {
        x.attr("blocks_verified", dec(s.blocks_verified));
        x.attr("blocks_listed", dec(s.blocks_listed));
        x.attr("messages_verified", dec(s.messages_verified));
        x.attr("messages_listed", dec(s.messages_listed));
        x.attr("pages_verified", dec(s.pages_verified));
        x.attr("pages_listed", dec(s.pages_listed));
        if (!s.bbt_whole || !s.nbt_whole)
            x.attr("btrees_whole", "no");
        if (s.pages_lost() != 0)
            x.attr("pages_lost", dec(s.pages_lost()));
        if (s.blocks_listed > s.blocks_verified)
            x.attr("missing", dec(s.blocks_listed - s.blocks_verified));
    }
    if (carve != nullptr && carve->ambiguous != 0)
        x.attr("ambiguous", dec(carve->ambiguous));
    if (carve != nullptr && carve->leftover) {
        x.attr("leftover_of", dec(carve->borrowed_from));
    } else if (carve != nullptr && carve->borrowed != 0) {
        x.attr("borrowed", dec(carve->borrowed));
        x.attr("borrowed_from", dec(carve->borrowed_from));
    }
    for (std::size_t i = 0; i < s.failed.count; ++i) {
        x.start("pstfind:failed");
        x.attr("store_offset", dec(s.failed.items[i].at));
        x.attr("len", dec(s.failed.items[i].len));
        x.end();
    }
    if (carve != nullptr)
        for (const byte_run& r : carve->by_trailers)
            x.run("pstfind:by_trailers", r);
    if (carve != nullptr && !carve->note.empty())
        x.element("pstfind:note", carve->note);
    if (carve != nullptr && carve->deleted)
        write_deleted_summary(*carve->deleted);
    x.end();
}

void report_writer::write_deleted_summary(const deleted_summary& d) {
    xml& x = *x_;
    x.start("pstfind:deleted_mail");
    x.attr("searched", d.searched ? "yes" : "no");
    if (d.searched) {
        const std::pair<const char*, std::uint64_t> counts[] = {
            {"unlisted_blocks", d.unlisted_blocks}, {"unlisted_bytes", d.unlisted_bytes},
            {"messages", d.messages},               {"deleted", d.deleted},
            {"earlier_versions", d.earlier_versions}, {"not_written", d.not_written},
            {"other_items", d.other_items},         {"tables", d.tables},
            {"data_trees", d.data_trees},           {"subnode_trees", d.subnode_trees},
            {"other_blocks", d.other_blocks},       {"read_bytes", d.read_bytes},
        };
        for (const auto& [name, n] : counts)
            x.attr(name, dec(n));
    }
    if (d.stopped)
        x.attr("stopped", "yes");
    const std::string why = d.searched ? d.note : d.not_searched;
    if (!why.empty())
        x.text(why);
    x.end();
}

bool report_writer::add_deleted_message(std::uint64_t store, const deleted_message& m, const digest::hex& digests) {
    const quiet_libxml quiet;
    if (failed() || x_->w == nullptr)
        return false;
    xml& x = *x_;
    x.start("fileobject");
    x.element("filename", m.filename);
    x.element("filesize", dec(m.size));
    x.digest("md5", digests.md5);
    x.digest("sha256", digests.sha256);
    x.start("pstfind:deleted_message");
    x.attr("store", dec(store));
    x.attr("block", hex_id(m.bid));
    x.attr("store_offset", dec(m.store_offset));
    x.attr("kind", deleted_kind_name(m.kind));
    x.attr("class", m.message_class);
    if (!m.date.empty())
        x.attr("date", m.date);
    x.attr("recipients", dec(m.recipients_found));
    x.attr("recipients_missing", dec(m.recipients_missing));
    x.attr("attachments", dec(m.attachments_found));
    x.attr("attachments_missing", dec(m.attachments_missing));
    x.attr("subnodes", m.subnodes);
    if (m.subnode_block != 0)
        x.attr("subnode_block", hex_id(m.subnode_block));
    if (m.by_trailers)
        x.attr("by_trailers", "yes");
    x.element("pstfind:subject", m.subject);
    x.element("pstfind:sender", m.sender);
    if (!m.missing.empty())
        x.element("pstfind:missing", m.missing);
    x.end();
    x.end();  // fileobject
    return flush();
}

bool report_writer::add_carved(const hit_checks& hit, const carve_outcome& carve) {
    const quiet_libxml quiet;
    if (failed() || x_->w == nullptr)
        return false;
    ++hits_;
    ++carved_;
    if (carve.end != carve_end::complete)
        ++cut_short_;
    xml& x = *x_;
    x.start("fileobject");
    write_parent(hit.place);
    x.element("filename", carve.filename);
    write_found(hit.place, dec(carve.length).c_str());
    x.start("byte_runs");
    if (hit.place.compressed) {
        // Its bytes are not on the image as they are: the one run gives
        // only where the file's first run lies.
        x.start("byte_run");
        x.attr("file_offset", "0");
        x.attr("img_offset", dec(hit.position));
        x.end();
    } else {
        const std::vector<byte_run> one{{0, hit.position, carve.length}};
        for (const byte_run& r : carve.runs.empty() ? one : carve.runs)
            x.run("byte_run", r);
    }
    x.end();
    x.digest("md5", carve.digests.md5);
    x.digest("sha256", carve.digests.sha256);
    write_hit(hit);
    write_store(hit, &carve);
    x.start("pstfind:carved");
    x.attr("end", carve_end_name(carve.end));
    if (carve.unread != 0 && carve.how == recovery::contiguous)
        x.attr("unread", dec(carve.unread));
    if (carve.end != carve_end::complete)
        x.text(carve_end_text(carve.end));
    x.end();
    x.end();  // hit
    x.end();  // fileobject
    return flush();
}

bool report_writer::add_skipped(const hit_checks& hit, skip_reason why) {
    const quiet_libxml quiet;
    if (failed() || x_->w == nullptr)
        return false;
    ++hits_;
    ++not_carved_;
    xml& x = *x_;
    x.start("fileobject");
    write_parent(hit.place);
    write_found(hit.place, nullptr);
    x.start("byte_runs");
    x.start("byte_run");
    x.attr("img_offset", dec(hit.position));
    x.end();
    x.end();
    write_hit(hit);
    x.start("pstfind:not_carved");
    x.attr("reason", skip_name(why));
    x.text(skip_text(why));
    x.end();
    x.end();  // hit
    x.end();  // fileobject
    return flush();
}

bool report_writer::add_source_digests(const std::string& image_path, const source_digests& d) {
    const quiet_libxml quiet;
    if (failed() || x_->w == nullptr)
        return false;
    xml& x = *x_;
    bool lossy = false;
    x.start("source");
    x.element("image_filename", xml_safe(image_path, lossy));
    x.start("pstfind:hashed");
    x.attr("from", dec(d.from));
    x.attr("to", dec(d.to));
    x.end();
    x.digest("md5", d.md5);
    x.digest("sha1", d.sha1);
    x.end();
    return flush();
}

bool report_writer::close(run_end how, std::uint64_t found) {
    const quiet_libxml quiet;
    if (failed() || x_->w == nullptr)
        return false;
    xml& x = *x_;
    x.start("pstfind:run");
    x.attr("end", run_end_name(how));
    x.attr("hits", dec(hits_));
    x.attr("carved", dec(carved_));
    x.attr("not_carved", dec(not_carved_));
    x.attr("cut_short", dec(cut_short_));
    // A run cut short by a failure may have found hits (and printed them)
    // that it could not add: the report says how many it lacks.
    x.attr("not_listed", dec(found > hits_ ? found - hits_ : 0));
    if (offline_seen_)
        x.attr("ost_seen", dec(*offline_seen_));
    x.end();
    x.check(XML(xmlTextWriterEndDocument)(x.w));
    if (!flush())
        return false;
    XML(xmlFreeTextWriter)(x.w);
    x.w = nullptr;
    // The reserve past the end goes back to the file system.
    if (reserved_ > written_ && reserved_ != NO_RESERVE)
        ::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(written_),
                    static_cast<off_t>(reserved_ - written_));
    // EINVAL: a file that cannot be synced, which nothing here is; but the
    // report must not fail for want of a guarantee it never had.
    if (::fsync(fd_) != 0 && errno != EINVAL)
        return fail(partial_path_, errno);
    const int fd = fd_;
    fd_ = -1;
    // Network and FUSE file systems may report a failed write only here.
    // EINTR leaves the descriptor closed on Linux, and after the fsync
    // above nothing written can have been lost with it.
    if (::close(fd) != 0 && errno != EINTR)
        return fail(partial_path_, errno);
    if (!rename_without_replacing(partial_path_, final_path_))
        return fail(final_path_, errno);
    // The rename lasts only once the directory is on disk too; best effort.
    if (const int d = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
        ::fsync(d);
        ::close(d);
    }
    return true;
}
