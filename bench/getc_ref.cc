// The byte-at-a-time baseline: a 524-byte ring fed one getc at a time and
// the 12-byte header test at every position. The scanner's speed is quoted
// against it.
#include <cstdint>
#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2)
        return 1;
    std::FILE* f = std::fopen(argv[1], "rb");
    if (f == nullptr)
        return 1;
    unsigned char ring[524];
    if (std::fread(ring, 1, sizeof ring, f) != sizeof ring)
        return 0;
    std::uint64_t at = 0, start = 0;
    for (;;) {
        auto b = [&](unsigned i) { return ring[(start + i) % 524]; };
        const unsigned v = b(10) + 256u * b(11);
        if (b(0) == '!' && b(1) == 'B' && b(2) == 'D' && b(3) == 'N' && b(8) == 'S' && b(9) == 'M' &&
            (v == 14 || v == 15 || v == 23))
            std::printf("%llu\n", static_cast<unsigned long long>(at));
        const int c = std::getc(f);
        if (c == EOF)
            break;
        ring[start] = static_cast<unsigned char>(c);
        start = (start + 1) % 524;
        ++at;
    }
    return 0;
}
