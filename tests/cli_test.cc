// The program as a user runs it: command line, messages, exit statuses.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "helpers.hpp"

namespace {

const std::string BIN = PSTFIND_BIN;

std::string lines(std::initializer_list<std::uint64_t> positions) {
    std::string s;
    for (const auto p : positions)
        s += std::to_string(p) + "\n";
    return s;
}

TEST(CliTest, WrongArgumentCountPrintsUsageWithTheInvocationName) {
    for (const auto& args : std::vector<std::vector<std::string>>{{"my-pstfind"}, {"my-pstfind", "a", "b"}}) {
        const run_result r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Usage: my-pstfind image\n");
        EXPECT_EQ(r.out, "");
    }
}

TEST(CliTest, UnopenableAndUnreadablePathsFailWithStatus1) {
    run_result r = run({BIN, "/nonexistent/image.dd"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Failed to open file /nonexistent/image.dd\n");
    EXPECT_EQ(r.out, "");

    r = run({BIN, "/tmp"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Failed to read file /tmp\n");
    EXPECT_EQ(r.out, "");
}

TEST(CliTest, ImageShorterThanAWindowIsScannedQuietly) {
    bytes img(523, 0);
    plant(img, 0, header());
    temp_file f(img);
    const run_result r = run({BIN, f.path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");

    img.push_back(0);
    temp_file g(img);
    EXPECT_EQ(run({BIN, g.path}).out, "0\n");
}

TEST(CliTest, ReportsEachHeaderOnceInOrderAndNothingElse) {
    bytes img(4 * 524 + 100, 0);
    for (const std::size_t p : {1u, 524u, 600u, 2u * 524, 3u * 524})
        plant(img, p, header());
    plant(img, img.size() - 523, header());  // too close to the end to be tested
    temp_file f(img);
    const run_result r = run({BIN, f.path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, lines({1, 524, 600, 1048, 1572}));
    EXPECT_EQ(r.err, "");
}

TEST(CliTest, ReadsAPipe) {
    std::mt19937_64 rng(5);
    bytes img = random_bytes(rng, 700000);
    for (const std::size_t p : {0u, 300000u, 700000u - 524})
        plant(img, p, header());
    temp_file f(img);
    const temp_file out(bytes{});
    const std::string cmd = "cat " + f.path + " | " + BIN + " /dev/stdin > " + out.path;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream in(out.path);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), lines({0, 300000, 700000 - 524}));
}

TEST(CliTest, FailedOutputIsAFailure) {
    bytes img(1000, 0);
    temp_file quiet(img);
    EXPECT_EQ(run({BIN, quiet.path}, nullptr, "/dev/full").status, 0) << "nothing to write, nothing fails";

    plant(img, 10, header());
    temp_file f(img);
    const run_result r = run({BIN, f.path}, nullptr, "/dev/full");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Failed to write output\n");
}

TEST(CliTest, PositionsPast4GiBPrintInFull) {
    // Sparse: the holes read as zeros and take no space. On tmpfs they read
    // ten times faster than from a disk's file system.
    const temp_file f(bytes{}, ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
    const std::uint64_t G4 = 1ULL << 32, size = G4 + 4096;
    const int fd = ::open(f.path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    const std::uint64_t at[] = {G4 - 524 - 6, G4 - 12, G4 + 5, size - 524};
    const bytes h = header();
    for (const auto p : at)
        ASSERT_EQ(::pwrite(fd, h.data(), h.size(), static_cast<off_t>(p)), 12);
    ::close(fd);
    const run_result r = run({BIN, f.path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, lines({at[0], at[1], at[2], at[3]}));
    EXPECT_NE(r.out.find("\n4294967301\n"), std::string::npos);
}

TEST(CliTest, ImageShrinkingUnderTheScanIsAReadFailure) {
    // Sparse and far larger than can be scanned before the test cuts it
    // short: the scan is still running when the file is truncated.
    const temp_file f(bytes{});
    {
        const int fd = ::open(f.path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t{64} << 30), 0);
        const bytes h = header();
        ASSERT_EQ(::pwrite(fd, h.data(), h.size(), 0), 12);
        ::close(fd);
    }
    const temp_file err(bytes{});
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        const int e = ::open(err.path.c_str(), O_WRONLY);
        ::dup2(e, STDERR_FILENO);
        ::execl(BIN.c_str(), BIN.c_str(), f.path.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    // The first hit arrives when the scan is past the first stretch.
    char line[3] = {};
    ASSERT_EQ(::read(out[0], line, 2), 2);
    EXPECT_STREQ(line, "0\n");
    ASSERT_EQ(::truncate(f.path.c_str(), 1 << 20), 0);
    char rest[64];
    EXPECT_EQ(::read(out[0], rest, sizeof rest), 0) << "no further output";
    ::close(out[0]);
    int ws = 0;
    ::waitpid(pid, &ws, 0);
    ASSERT_TRUE(WIFEXITED(ws)) << "ended by signal " << WTERMSIG(ws);
    EXPECT_EQ(WEXITSTATUS(ws), 1);
    std::ifstream in(err.path);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), "Failed to read file " + f.path + "\n");
}

}  // namespace
