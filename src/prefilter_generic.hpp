// The prefilter's algorithm, over a vector of W positions at a time.
//
// A vector type V supplies: width (lanes, at most 64), load(p), eq(v, byte),
// both(a, b), either(a, b) and bits(v), one bit per lane, lane 0 lowest.
//
// Each position is tested on the magic's first byte and the client magic's
// first byte together: on random data that leaves one position in 65536, and
// on the runs of '!' or "!BDN" that defeat a single-byte filter it leaves
// none. Only a vector with a survivor is tested on the remaining header
// bytes, so dense near-miss headers cost a few more compares, not a call of
// is_pst each. Everything up to the checksum's four bytes is tested, so the
// positions that pass are headers; is_pst still has the last word.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "pst.hpp"

namespace prefilter {

// One position, byte by byte: the tail of a span too short for a vector.
inline bool could_start(const unsigned char* p) {
    for (std::size_t i = 0; i < sizeof MAGIC; ++i)
        if (p[i] != MAGIC[i])
            return false;
    for (std::size_t i = 0; i < sizeof CLIENT_MAGIC; ++i)
        if (p[CLIENT_AT + i] != CLIENT_MAGIC[i])
            return false;
    if (p[VERSION_AT + 1] != 0)
        return false;
    for (const unsigned v : VERSIONS)
        if (p[VERSION_AT] == v)
            return true;
    return false;
}

// Lanes whose position passes the first two bytes' test.
template <class V>
inline auto first_pass(const unsigned char* p) {
    return V::both(V::eq(V::load(p), MAGIC[0]), V::eq(V::load(p + CLIENT_AT), CLIENT_MAGIC[0]));
}

// The lanes of first that pass the rest of the header's bytes too.
template <class V, class M>
inline std::uint64_t confirm(const unsigned char* p, M first) {
    auto m = first;
    for (std::size_t i = 1; i < sizeof MAGIC; ++i)
        m = V::both(m, V::eq(V::load(p + i), MAGIC[i]));
    m = V::both(m, V::eq(V::load(p + CLIENT_AT + 1), CLIENT_MAGIC[1]));
    m = V::both(m, V::eq(V::load(p + VERSION_AT + 1), 0));
    const auto low = V::load(p + VERSION_AT);
    auto version = V::eq(low, static_cast<unsigned char>(VERSIONS[0]));
    for (std::size_t i = 1; i < std::size(VERSIONS); ++i)
        version = V::either(version, V::eq(low, static_cast<unsigned char>(VERSIONS[i])));
    return V::bits(V::both(m, version));
}

// confirm, skipped where no lane passed the first test.
template <class V, class M>
inline std::uint64_t confirm_any(const unsigned char* p, M first) {
    return V::bits(first) == 0 ? 0 : confirm<V>(p, first);
}

// The lanes of one vector that pass the whole test.
template <class V>
inline std::uint64_t survivors(const unsigned char* p) {
    return confirm_any<V>(p, first_pass<V>(p));
}

template <class V>
std::size_t find(const unsigned char* p, std::size_t n) {
    constexpr std::size_t W = V::width;
    if (n < W) {
        for (std::size_t i = 0; i < n; ++i)
            if (could_start(p + i))
                return i;
        return n;
    }
    std::size_t i = 0;
    // Four vectors a round, with one branch on all four first passes: the
    // common round finds nothing, and this raised the in-cache speed of the
    // AVX2 path by a tenth and of the AVX-512 path by a fifth over one
    // branch per vector. A round with a survivor confirms, in order, each
    // vector that has one, from the first pass it has: a third faster on
    // back-to-back near misses than testing each vector anew, and a quarter
    // faster on a header every 300 bytes than confirming all four without a
    // branch. Prefetching each line 2 KiB ahead took 6% off a scan of a
    // page-cached image, whose pages lie scattered in memory.
    for (; i + 4 * W <= n; i += 4 * W) {
        for (std::size_t line = 0; line < 4 * W; line += 64)
            __builtin_prefetch(p + i + 2048 + line);
        const auto a = first_pass<V>(p + i), b = first_pass<V>(p + i + W);
        const auto c = first_pass<V>(p + i + 2 * W), d = first_pass<V>(p + i + 3 * W);
        if (V::bits(V::either(V::either(a, b), V::either(c, d))) == 0) [[likely]]
            continue;
        if (const std::uint64_t m = confirm_any<V>(p + i, a))
            return i + static_cast<std::size_t>(std::countr_zero(m));
        if (const std::uint64_t m = confirm_any<V>(p + i + W, b))
            return i + W + static_cast<std::size_t>(std::countr_zero(m));
        if (const std::uint64_t m = confirm_any<V>(p + i + 2 * W, c))
            return i + 2 * W + static_cast<std::size_t>(std::countr_zero(m));
        if (const std::uint64_t m = confirm_any<V>(p + i + 3 * W, d))
            return i + 3 * W + static_cast<std::size_t>(std::countr_zero(m));
    }
    for (; i + W <= n; i += W)
        if (const std::uint64_t m = survivors<V>(p + i))
            return i + static_cast<std::size_t>(std::countr_zero(m));
    if (i < n) {
        // One last vector, overlapping the one before; its lanes below i
        // were tested already.
        const std::size_t j = n - W;
        if (const std::uint64_t m = survivors<V>(p + j) >> (i - j))
            return i + static_cast<std::size_t>(std::countr_zero(m));
    }
    return n;
}

}  // namespace prefilter
