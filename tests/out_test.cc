// Hit lines: every digit count, written exactly.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "out.hpp"

namespace {

TEST(OutTest, WritesEachPositionInFullDecimal) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    out_to(fileno(f));
    std::string expected;
    std::uint64_t v = 1;
    for (int digits = 1; digits <= 20; ++digits, v *= 10) {
        // Each power of ten, one below it, and one above it.
        for (const std::uint64_t p : {v - 1, v, v + 1}) {
            out_hit(p);
            expected += std::to_string(p) + "\n";
        }
    }
    out_hit(UINT64_MAX);
    expected += "18446744073709551615\n";
    ASSERT_TRUE(out_flush());
    out_to(STDOUT_FILENO);
    std::rewind(f);
    std::string got(expected.size() + 1, '\0');
    got.resize(std::fread(got.data(), 1, got.size(), f));
    std::fclose(f);
    EXPECT_EQ(got, expected);
}

}  // namespace
