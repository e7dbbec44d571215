// The PST file header test: does the window start with a header?
//
// Only the header's first 12 bytes are tested: the magic "!BDN", a checksum
// that is not verified, the client magic "SM" and a little-endian 16-bit
// format version of 14, 15 or 23.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr unsigned char MAGIC[] = {0x21, 0x42, 0x44, 0x4E};  // "!BDN"
inline constexpr std::size_t CLIENT_AT = 8;
inline constexpr unsigned char CLIENT_MAGIC[] = {0x53, 0x4D};  // "SM"
inline constexpr std::size_t VERSION_AT = 10;
inline constexpr unsigned VERSIONS[] = {14, 15, 23};
inline constexpr std::size_t HEADER_TESTED = 12;

// True when the window's first 12 bytes are a header. Reads the window only
// through getboff and keeps no state.
bool is_pst();

// The prefilter: writes into out, ascending, the positions in [0, n) at
// which a header could start, counted from p (every header, maybe a few
// more), at most cap of them, and returns how many. When it returns cap,
// the positions after out[cap - 1] are not examined yet; when fewer, all n
// were. Handing back a span's candidates at once walks each vector's mask
// of survivors in place, where stopping at the first and being called
// again from the next position rebuilt the round each time: on headers
// back to back the filter's cost fell from 17 ns to 1.2 ns a hit (AVX-512),
// and the whole scan's from 21 ns to 11 ns. n must fit in 32 bits (a span
// is at most a mapped stretch), and p[0 .. n + 11) must be readable.
// Chosen once, at start-up, for the processor it runs on (see
// prefilter.hpp).
extern std::size_t (*find_candidates)(const unsigned char* p, std::size_t n, std::uint32_t* out, std::size_t cap);
