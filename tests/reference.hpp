// The byte-by-byte reference that the tests and the fuzzer hold the scan
// to: every position with at least 524 bytes from it on, tested on its own,
// with nothing shared with the program. With ost, offline stores' headers
// ("SO", version 23 or 36) are headers too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

inline bool reference_header(const unsigned char* h, bool ost) {
    const unsigned version = h[10] + 256u * h[11];
    if (std::memcmp(h, "!BDN", 4) != 0 || h[8] != 'S')
        return false;
    if (h[9] == 'M')
        return version == 14 || version == 15 || version == 23;
    return ost && h[9] == 'O' && (version == 23 || version == 36);
}

inline std::vector<std::uint64_t> reference_scan(const unsigned char* img, std::size_t size, std::size_t from = 0,
                                                 bool ost = false) {
    std::vector<std::uint64_t> found;
    for (std::size_t p = from; p + 524 <= size; ++p)
        if (reference_header(img + p, ost))
            found.push_back(p);
    return found;
}
