// The real mail stores that tests read, fetched by tests/fetch_fixtures.sh
// into PSTFIND_FIXTURES (fixtures/ at the top of the source tree unless
// CMake was told otherwise).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#ifndef PSTFIND_FIXTURES
#error "PSTFIND_FIXTURES is set by tests/CMakeLists.txt"
#endif

// The path of fixture name, or "" when it is not there.
inline std::string fixture_path(const char* name) {
    std::string path = std::string(PSTFIND_FIXTURES) + "/" + name;
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? path : std::string();
}

inline std::vector<unsigned char> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Sets var to the fixture's path. Without it, the test skips and says how
// to fetch it, except under CI, which fetches it first: there a missing
// fixture is a failure.
#define REQUIRE_FIXTURE(var, name)                                                                          \
    const std::string var = fixture_path(name);                                                             \
    if (var.empty()) {                                                                                      \
        if (std::getenv("CI") != nullptr)                                                                   \
            FAIL() << "fixture " << name << " is missing from " PSTFIND_FIXTURES;                           \
        GTEST_SKIP() << "fixture " << name << " is missing from " PSTFIND_FIXTURES                          \
                     << "; run tests/fetch_fixtures.sh";                                                    \
    }
