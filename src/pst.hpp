// The PST file header test: does the window start with a header?
//
// Only the header's first 12 bytes are tested: the magic "!BDN", a checksum
// that is not verified, the client magic "SM" and a little-endian 16-bit
// format version of 14, 15 or 23.
#pragma once

#include <cstddef>

inline constexpr unsigned char MAGIC[] = {0x21, 0x42, 0x44, 0x4E};  // "!BDN"
inline constexpr std::size_t CLIENT_AT = 8;
inline constexpr unsigned char CLIENT_MAGIC[] = {0x53, 0x4D};  // "SM"
inline constexpr std::size_t VERSION_AT = 10;
inline constexpr unsigned VERSIONS[] = {14, 15, 23};
inline constexpr std::size_t HEADER_TESTED = 12;

// True when the window's first 12 bytes are a header. Reads the window only
// through getboff and keeps no state.
bool is_pst();

// The prefilter: the index of the first of the n positions starting at p at
// which a header could start, or n if there is none. It may stop at a
// position that is not a header, but never passes over one. The bytes
// p[0 .. n + 11) must be readable. Chosen once, at start-up, for the
// processor it runs on (see prefilter.hpp).
extern std::size_t (*find_candidate)(const unsigned char* p, std::size_t n);
