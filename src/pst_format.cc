#include "pst_format.hpp"

#include <zlib.h>

#include <cstdio>

namespace {

// Where each format keeps what is read here.
struct layout {
    std::size_t header_size;
    std::size_t file_eof, nbt_bid, nbt_ib, bbt_bid, bbt_ib, amap_valid;
    std::size_t word;  // width of ibFileEof, block ids and offsets: 4 or 8
    std::size_t sentinel, crypt_method;
    std::size_t crc_full;  // 0: none
    std::size_t trailer;   // size of a page's trailer
};

constexpr layout ANSI{ANSI_HEADER_SIZE, 0x0A8, 0x0B8, 0x0BC, 0x0C0, 0x0C4, 0x0C8, 4, 0x1CC, 0x1CD, 0, 12};
constexpr layout UNICODE{UNICODE_HEADER_SIZE, 0x0B8, 0x0D8, 0x0E0, 0x0E8, 0x0F0, 0x0F8, 8, 0x200, 0x201, 0x20C, 16};

// The partial checksum, stored at 4, covers the 471 bytes from 8 on in
// both formats; the full one covers everything from 8 up to where it is
// stored.
constexpr std::size_t CRC_PARTIAL_AT = 0x004;
constexpr std::size_t CRC_FROM = 0x008;
constexpr std::size_t CRC_PARTIAL_END = 0x1DF;

constexpr const layout& layout_of(pst_format f) { return f == pst_format::ansi ? ANSI : UNICODE; }

std::uint64_t load(const unsigned char* p, std::size_t width) { return load_le(p, width); }

std::uint32_t load32(const unsigned char* p) { return static_cast<std::uint32_t>(load(p, 4)); }

}  // namespace

// One byte at a time: the bytes may sit at any alignment.
std::uint64_t load_le(const unsigned char* p, std::size_t width) noexcept {
    std::uint64_t v = 0;
    for (std::size_t i = width; i-- > 0;)
        v = v << 8 | p[i];
    return v;
}

std::uint32_t pst_crc(const unsigned char* p, std::size_t n) noexcept {
    return static_cast<std::uint32_t>(::crc32_z(0xFFFFFFFFUL, p, n) ^ 0xFFFFFFFFUL);
}

std::uint16_t page_signature(std::uint64_t ib, std::uint64_t bid) noexcept {
    const std::uint64_t x = ib ^ bid;
    return static_cast<std::uint16_t>((x >> 16 ^ x) & 0xFFFF);
}

bool decode_header(const unsigned char* p, std::size_t n, pst_header& out) noexcept {
    if (n < 12 || p[0] != '!' || p[1] != 'B' || p[2] != 'D' || p[3] != 'N' || p[8] != 'S' || p[9] != 'M')
        return false;
    const unsigned version = p[10] | unsigned{p[11]} << 8;
    pst_header h;
    if (version == 14 || version == 15)
        h.format = pst_format::ansi;
    else if (version == 23)
        h.format = pst_format::unicode;
    else
        return false;
    const layout& l = layout_of(h.format);
    h.version = version;
    h.header_size = l.header_size;
    h.available = n < l.header_size ? n : l.header_size;
    const auto has = [&](std::size_t at, std::size_t len) { return at + len <= h.available; };

    h.crc_partial_stored = load32(p + CRC_PARTIAL_AT);
    if (has(CRC_FROM, CRC_PARTIAL_END - CRC_FROM)) {
        h.crc_partial_computed = pst_crc(p + CRC_FROM, CRC_PARTIAL_END - CRC_FROM);
        h.crc_partial = h.crc_partial_computed == h.crc_partial_stored ? crc_check::ok : crc_check::bad;
    }
    if (l.crc_full == 0) {
        h.crc_full = crc_check::absent;
    } else if (has(l.crc_full, 4)) {
        h.crc_full_stored = load32(p + l.crc_full);
        h.crc_full_computed = pst_crc(p + CRC_FROM, l.crc_full - CRC_FROM);
        h.crc_full = h.crc_full_computed == h.crc_full_stored ? crc_check::ok : crc_check::bad;
    } else {
        h.crc_full = crc_check::unverified;
    }

    if (has(l.sentinel, 1))
        h.sentinel = p[l.sentinel];
    if (has(l.crypt_method, 1))
        h.crypt_method = p[l.crypt_method];
    if (has(l.amap_valid, 1))
        h.amap_valid = p[l.amap_valid];
    if (has(l.file_eof, l.word))
        h.file_eof = load(p + l.file_eof, l.word);
    if (has(l.nbt_ib, l.word))
        h.nbt = bref{load(p + l.nbt_bid, l.word), load(p + l.nbt_ib, l.word)};
    if (has(l.bbt_ib, l.word))
        h.bbt = bref{load(p + l.bbt_bid, l.word), load(p + l.bbt_ib, l.word)};
    out = h;
    return true;
}

header_verdict pst_header::verdict() const noexcept {
    if (crc_partial == crc_check::bad || crc_full == crc_check::bad)
        return header_verdict::bad_crc;
    if (crc_partial == crc_check::unverified || crc_full == crc_check::unverified)
        return header_verdict::unverified;
    return header_verdict::ok;
}

page_check check_root_page(const unsigned char* page, pst_format f, std::uint8_t expected_ptype,
                           const bref& ref) noexcept {
    const layout& l = layout_of(f);
    const unsigned char* t = page + PAGE_SIZE - l.trailer;
    // ANSI: ptype, ptypeRepeat, wSig, bid (4), dwCRC (4).
    // Unicode: ptype, ptypeRepeat, wSig, dwCRC (4), bid (8).
    const std::size_t bid_at = f == pst_format::ansi ? 4 : 8;
    const std::size_t crc_at = f == pst_format::ansi ? 8 : 4;
    page_check c;
    c.ptype = t[0] == expected_ptype && t[1] == expected_ptype;
    c.signature = load(t + 2, 2) == page_signature(ref.ib, ref.bid);
    c.bid = load(t + bid_at, l.word) == ref.bid;
    c.crc = load32(t + crc_at) == pst_crc(page, PAGE_SIZE - l.trailer);
    return c;
}

bool root_in_store(const pst_header& h, const bref& ref) noexcept {
    return h.file_eof && ref.ib >= h.header_size && *h.file_eof >= PAGE_SIZE && ref.ib <= *h.file_eof - PAGE_SIZE;
}

const char* format_name(pst_format f) noexcept { return f == pst_format::ansi ? "ansi" : "unicode"; }

const char* verdict_name(header_verdict v) noexcept {
    switch (v) {
    case header_verdict::ok:
        return "ok";
    case header_verdict::bad_crc:
        return "bad-crc";
    case header_verdict::unverified:
        break;
    }
    return "unverified";
}

crypt_label crypt_method_label(std::uint8_t m) noexcept {
    static constexpr const char* NAMES[] = {"none", "compressible", "high"};
    crypt_label l{};
    if (m < 3)
        std::snprintf(l.text, sizeof l.text, "%s", NAMES[m]);
    else
        std::snprintf(l.text, sizeof l.text, "%u", unsigned{m});
    return l;
}
