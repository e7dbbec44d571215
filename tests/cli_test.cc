// The program as a user runs it: command line, messages, exit statuses.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "helpers.hpp"

namespace {

const std::string BIN = PSTFIND_BIN;

std::string lines(std::initializer_list<std::uint64_t> positions) {
    std::string s;
    for (const auto p : positions)
        s += std::to_string(p) + "\n";
    return s;
}

// No image, or more than one: the usage, or how many were named, and
// where the options are listed, by the name the program was run under.
TEST(CliTest, WrongArgumentCountSaysWhatIsWrongAndPointsToHelp) {
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"my-pstfind"}, "Usage: my-pstfind image\nmy-pstfind: no image named; my-pstfind --help lists the options\n"},
        {{"my-pstfind", "--details"},
         "Usage: my-pstfind image\nmy-pstfind: no image named; my-pstfind --help lists the options\n"},
        {{"my-pstfind", "a", "b"},
         "Usage: my-pstfind image\nmy-pstfind: 2 images named ('a', 'b'), one is scanned at a time; my-pstfind --help "
         "lists the options\n"},
        {{"my-pstfind", "a.dd", "--details", "b.dd", "c.dd"},
         "Usage: my-pstfind image\nmy-pstfind: 3 images named ('a.dd', 'b.dd', ...), one is scanned at a time; "
         "my-pstfind --help lists the options\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.size());
        const run_result r = run(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
}

// The line scripts match, "Failed to open file PATH", then why: the
// system's reason, a directory named as one (it opens, and failed only at
// its first read), and --carve given the image where its folder goes.
TEST(CliTest, ImageThatCannotBeOpenedSaysWhy) {
    const temp_dir dir;
    const temp_file img(bytes(4096, 0));
    const std::string newdir = dir.path + "/found";
    const struct {
        std::vector<std::string> args;
        const char* in;
        std::string err;
    } cases[] = {
        {{"/nonexistent/image.dd"}, nullptr, "Failed to open file /nonexistent/image.dd: No such file or directory\n"},
        {{img.path + "/x"}, nullptr, "Failed to open file " + img.path + "/x: Not a directory\n"},
        {{dir.path}, nullptr, "Failed to open file " + dir.path + ": it is a directory\n"},
        {{"--details", "-"}, "/", "Failed to open file -: it is a directory\n"},
        {{"--carve", img.path, newdir}, nullptr,
         "Failed to open file " + newdir + ": No such file or directory (--carve names the folder to carve into: "
         "--carve " + newdir + " " + img.path + "?)\n"},
        {{"--carve", img.path, dir.path}, nullptr,
         "Failed to open file " + dir.path + ": it is a directory (--carve names the folder to carve into: --carve " +
             dir.path + " " + img.path + "?)\n"},
        // A folder that exists where it should: no hint.
        {{"--carve", dir.path, "/nonexistent/image.dd"}, nullptr,
         "Failed to open file /nonexistent/image.dd: No such file or directory\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{BIN};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.err);
        const run_result r = run(args, c.in);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    EXPECT_FALSE(std::filesystem::exists(newdir)) << "a folder was made for a run that could not start";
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
    EXPECT_EQ(read_file(out.path), lines({0, 300000, 700000 - 524}));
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

// A sparse file far larger than can be scanned before the test is done
// with it, with a header at 0: the scan is still running when its first
// line arrives.
std::string make_huge_image(const temp_file& f) {
    const int fd = ::open(f.path.c_str(), O_WRONLY);
    if (fd < 0 || ::ftruncate(fd, off_t{64} << 30) != 0)
        throw std::runtime_error("cannot make " + f.path);
    const bytes h = header();
    if (::pwrite(fd, h.data(), h.size(), 0) != 12)
        throw std::runtime_error("cannot write " + f.path);
    ::close(fd);
    return f.path;
}

std::string first_line(const child& c) {
    char line[3] = {};
    return ::read(c.out, line, 2) == 2 ? line : "";
}

// The blocks that threads had read ahead before the cut were scanned; the
// first read after it fails, at the first byte it could not read: the cut,
// or a later byte, up to which a read was under way as the file was cut.
TEST(CliTest, ImageShrinkingUnderTheScanIsAReadFailure) {
    const temp_file f(bytes{});
    child c = spawn({BIN, make_huge_image(f)});
    EXPECT_EQ(first_line(c), "0\n");
    constexpr std::uint64_t cut = 1 << 20;
    ASSERT_EQ(::truncate(f.path.c_str(), cut), 0);
    const run_result r = wait_for(c, 60);
    EXPECT_EQ(r.signal, 0) << "ended by a signal";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "") << "no further output";
    const std::string prefix = "Failed to read file " + f.path + " at byte ";
    ASSERT_EQ(r.err.compare(0, prefix.size(), prefix), 0) << r.err;
    const std::uint64_t at = std::stoull(r.err.substr(prefix.size()));
    EXPECT_GE(at, cut) << "a byte before the cut was readable";
    EXPECT_EQ(r.err.back(), '\n');
}

// -h and -V print exactly what --help and --version print, wherever they
// stand among the arguments; bundled, the first decides; after "--" they
// are an image's name; and -v, which some tools take for --version, is not
// an option here.
TEST(CliTest, ShortFormsOfHelpAndVersion) {
    const temp_file f(bytes(1000, 0));
    const std::string help = run({BIN, "--help"}).out, version = run({BIN, "--version"}).out;
    ASSERT_NE(help, version);
    // Every kind of image it reads is named.
    for (const char* kind : {"device", "'-'", "EWF", "split raw", "VMDK", "VHD,", "VHDX", "qcow2"})
        EXPECT_NE(help.find(kind), std::string::npos) << "--help does not name " << kind;
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    } cases[] = {
        {{"-h"}, 0, help, ""},
        {{"-V"}, 0, version, ""},
        {{f.path, "-h"}, 0, help, ""},
        {{"-V", f.path}, 0, version, ""},
        {{"--range", "1-2", "-V", f.path, f.path}, 0, version, ""},
        {{"-hV"}, 0, help, ""},
        {{"--", "-h"}, 1, "", "Failed to open file -h: No such file or directory\n"},
        {{"-v"}, 1, "", BIN + ": unknown option '-v'\n"},
        {{"-xh"}, 1, "", BIN + ": unknown option '-x'\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{BIN};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string shown;
        for (const auto& a : c.args)
            shown += " " + a;
        SCOPED_TRACE(shown);
        const run_result r = run(args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(CliTest, ReaderClosingThePipeEndsTheScanAtOnce) {
    const temp_file f(bytes{});
    child c = spawn({BIN, make_huge_image(f)});
    EXPECT_EQ(first_line(c), "0\n");
    ::close(c.out);
    c.out = -1;
    // Scanning the whole image would take minutes.
    const run_result r = wait_for(c, 30);
    EXPECT_EQ(r.signal, SIGPIPE) << "status " << r.status;
    EXPECT_EQ(r.err, "");
}

}  // namespace
