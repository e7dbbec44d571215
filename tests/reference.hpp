// The byte-by-byte reference that the tests and the fuzzer hold the scan
// to: every position with at least 524 bytes from it on, tested on its own,
// with nothing shared with the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

inline std::vector<std::uint64_t> reference_scan(const unsigned char* img, std::size_t size, std::size_t from = 0) {
    std::vector<std::uint64_t> found;
    for (std::size_t p = from; p + 524 <= size; ++p) {
        const unsigned char* h = img + p;
        const unsigned version = h[10] + 256u * h[11];
        if (std::memcmp(h, "!BDN", 4) == 0 && h[8] == 'S' && h[9] == 'M' &&
            (version == 14 || version == 15 || version == 23))
            found.push_back(p);
    }
    return found;
}
