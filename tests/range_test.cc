// --range: the positions in a range, and no others, for every kind of
// source; consecutive ranges put together are the whole scan, byte for
// byte; ranges that make no sense are refused.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "driver/options.hpp"
#include "evidence/source.hpp"
#include "helpers.hpp"
#include "scan/window.hpp"

namespace {

namespace fs = std::filesystem;

const std::string BIN = PSTFIND_BIN;

TEST(RangeParseTest, ReadsEachForm) {
    constexpr std::uint64_t MAX = UINT64_MAX;
    const struct {
        const char* text;
        std::uint64_t first, end;
        bool has_end;
    } good[] = {
        {"0-", 0, MAX, false},
        {"0-0", 0, 0, true},
        {"5-5", 5, 5, true},
        {"1000-2000", 1000, 2000, true},
        {"1K-2k", 1024, 2048, true},
        {"1M-1G", 1 << 20, 1 << 30, true},
        {"3T-", 3ULL << 40, MAX, false},
        {"1m-1g", 1 << 20, 1 << 30, true},  // units in either case
        {"3t-", 3ULL << 40, MAX, false},
        // mmls prints a partition's first and last sector, with zeros before.
        {"0000002048s-0001050623s", 2048 * 512, 1050624ULL * 512, true},
        {"0s-0s", 0, 512, true},
        {"2S-2S", 1024, 1536, true},
        {"18446744073709551615-", MAX, MAX, false},
        {"16777215T-", 16777215ULL << 40, MAX, false},
    };
    for (const auto& g : good) {
        scan_range r;
        bool has_end = false;
        std::string why;
        EXPECT_TRUE(parse_range(g.text, r, has_end, why)) << g.text << ": " << why;
        EXPECT_EQ(r.first, g.first) << g.text;
        EXPECT_EQ(r.end, g.end) << g.text;
        EXPECT_EQ(has_end, g.has_end) << g.text;
    }
    const struct {
        const char* text;
        const char* why;
    } bad[] = {
        {"", "not a number"},
        {"-5", "not a number"},
        {"5", "no '-' after the start"},
        {"x-5", "not a number"},
        {"5-x", "not a number"},
        {"1x-2", "not a number"},
        {"1-2-3", "not a number"},
        {"1K2-3", "not a number"},
        {"10-5", "the start is past the end"},
        {"1s-0", "the start is past the end"},
        {"18446744073709551616-", "a number of 2^64 or more"},
        {"16777216T-", "a number of 2^64 or more"},
        {"36028797018963968s-", "a number of 2^64 or more"},
        {"0-36028797018963967s", "a number of 2^64 or more"},  // its end is 2^64
    };
    for (const auto& b : bad) {
        scan_range r;
        bool has_end = false;
        std::string why;
        EXPECT_FALSE(parse_range(b.text, r, has_end, why)) << b.text;
        EXPECT_EQ(why, b.why) << b.text;
    }
}

TEST(RangeCliTest, UsageErrorsSayWhatIsWrong) {
    const temp_file f(bytes(1000, 0));
    // Messages name the program as it was called.
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"--range", "9-1", f.path}, ": bad --range '9-1': the start is past the end"},
        {{"--range=1e3-", f.path}, ": bad --range '1e3-': not a number"},
        {{f.path, "--range"}, ": option '--range' needs an argument"},
        {{"--ranges=1-2", f.path}, ": unknown option '--ranges=1-2'"},
        {{"-r", f.path}, ": unknown option '-r'"},
        {{"--version=1"}, ": option '--version' does not take an argument"},
        {{"--details=x", f.path}, ": option '--details' does not take an argument"},
        {{"--files", f.path}, ": --files needs --details or --carve"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{BIN};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const run_result r = run(args);
        EXPECT_EQ(r.status, 1) << c.err;
        EXPECT_EQ(r.err, BIN + c.err + "\n");
        EXPECT_EQ(r.out, "");
    }
    // A wrong number of images, whatever the options (see CliTest).
    for (const auto& args : std::vector<std::vector<std::string>>{{BIN, "--range", "1-2"}, {BIN, "--range", "1-2", f.path, f.path}}) {
        const run_result r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind("Usage: " + BIN + " image\n", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(BIN + " --help lists the options\n"), std::string::npos) << r.err;
    }
}

TEST(RangeCliTest, HelpAndVersionGoToStandardOutput) {
    run_result r = run({BIN, "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("Usage: " + BIN + " [OPTION]... IMAGE\n", 0), 0u) << r.out;
    for (const char* option : {"--range START-END", "--size", "--details", "--carve DIR", "--help", "--version"})
        EXPECT_NE(r.out.find(option), std::string::npos) << option;
    EXPECT_EQ(r.err, "");
    r = run({BIN, "--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("pstfind ", 0), 0u) << r.out;
    EXPECT_EQ(r.err, "");
}

// An image name that starts with '-' follows "--".
TEST(RangeCliTest, DoubleDashEndsTheOptions) {
    bytes img(2000, 0);
    plant(img, 7, header());
    const temp_file f(img);
    const fs::path dir = fs::path(f.path).parent_path();
    const std::string name = "-pstfind-test-" + std::to_string(::getpid());
    fs::copy_file(f.path, dir / name);
    const std::string cmd = "cd " + dir.string() + " && " + BIN + " -- " + name + " > " + f.path + ".out";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(read_file(f.path + ".out"), "7\n");
    fs::remove(dir / name);
    fs::remove(f.path + ".out");
}

// ---- Ranges against the whole scan, for every kind of source ----

constexpr std::size_t SIZE = 3 * FILE_BLOCK + 4321;

const bytes& the_image() {
    static const bytes img = [] {
        std::mt19937_64 rng(21);
        bytes b = random_bytes(rng, SIZE);
        for (std::size_t at = 0; at + 12 < SIZE; at += 1 + rng() % 20000)
            plant(b, at, header(14 + rng() % 2));
        for (std::size_t end = FILE_BLOCK; end < SIZE; end += FILE_BLOCK)
            for (const std::size_t at : {end - 1, end, end + 1, end + WSIZE - 1})
                plant(b, at, header());
        plant(b, 0, header());
        plant(b, SIZE - WSIZE, header());  // the last position tested
        plant(b, SIZE - WSIZE + 1, header());
        return b;
    }();
    return img;
}

std::string lines_in(const hits& all, std::uint64_t first, std::uint64_t end) {
    std::string s;
    for (const auto p : all)
        if (p >= first && p < end)
            s += std::to_string(p) + "\n";
    return s;
}

// Where the ranges start and end: either side of headers, of block seams,
// of the last position and of the image's end.
std::vector<std::uint64_t> cuts() {
    std::vector<std::uint64_t> c{0, 1, 11, 12, 523, 524, 1000};
    for (std::size_t end = FILE_BLOCK; end < SIZE; end += FILE_BLOCK)
        for (const std::uint64_t d : {end - 1, end, end + 1, end + 2, end + WSIZE - 1})
            c.push_back(d);
    for (const std::uint64_t d : {SIZE - WSIZE, SIZE - WSIZE + 1, SIZE - 1, std::uint64_t{SIZE}, SIZE + 1000})
        c.push_back(d);
    return c;
}

// pstfind --range on a source: for each cut, the range up to it and the
// range from it; and consecutive ranges over every cut, put together.
void expect_ranges_match(const std::string& what, const std::function<run_result(const std::string&)>& scan) {
    const hits all = reference(the_image());
    const std::vector<std::uint64_t> c = cuts();
    std::string joined;
    for (std::size_t i = 0; i < c.size(); ++i) {
        const std::uint64_t from = c[i], to = i + 1 < c.size() ? c[i + 1] : 0;
        const std::string range = std::to_string(from) + "-" + (to == 0 ? "" : std::to_string(to));
        const run_result r = scan(range);
        EXPECT_EQ(r.status, 0) << what << " " << range << ": " << r.err;
        EXPECT_EQ(r.out, lines_in(all, from, to == 0 ? UINT64_MAX : to)) << what << " " << range;
        joined += r.out;
    }
    EXPECT_EQ(joined, lines_in(all, 0, UINT64_MAX)) << what << ": the ranges put together";
}


TEST(RangeScanTest, FileAndStream) {
    const temp_file f(the_image());
    expect_ranges_match("file", [&](const std::string& range) { return run({BIN, "--range", range, f.path}); });
    // Read in order: the bytes before the range are read and dropped.
    expect_ranges_match("stream",
                        [&](const std::string& range) { return run({BIN, "--range=" + range, "-"}, f.path.c_str()); });
    // With --details a block holds the rest of its last position's header
    // too; the positions are still the range's.
    const auto positions_of_details = [](const run_result& r) {
        run_result p = r;
        p.out.clear();
        std::istringstream in(r.out);
        std::string line;
        for (std::getline(in, line); std::getline(in, line);)
            p.out += line.substr(0, line.find('\t')) + "\n";
        return p;
    };
    expect_ranges_match("file, --details", [&](const std::string& range) {
        return positions_of_details(run({BIN, "--details", "--range", range, f.path}));
    });
    expect_ranges_match("stream, --details", [&](const std::string& range) {
        return positions_of_details(run({BIN, "--details", "--range", range, "-"}, f.path.c_str()));
    });
    // Standard input a file that stands past its first byte is a stream too.
    const std::string cmd = "(head -c 1 >/dev/null; " + BIN + " --range 0- -) < " + f.path + " > " + f.path + ".out";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    bytes rest(the_image().begin() + 1, the_image().end());
    std::string want;
    for (const auto p : reference(rest))
        want += std::to_string(p) + "\n";
    EXPECT_EQ(read_file(f.path + ".out"), want);
    fs::remove(f.path + ".out");
}

TEST(RangeScanTest, SplitSetAndEwfSet) {
    const temp_dir dir;
    const temp_file raw(the_image());
    const std::string cmd = "cd " + dir.path + " && split -d -a 3 --numeric-suffixes=1 -b 300007 " +
                            raw.path + " disk. && cp " + raw.path + " raw";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const std::string first = dir.path + "/disk.001";
    expect_ranges_match("split set", [&](const std::string& range) { return run({BIN, "--range", range, first}); });
    if (std::system("command -v ewfacquirestream >/dev/null") != 0)
        GTEST_SKIP() << "ewfacquirestream (Debian package ewf-tools) is missing";
    ASSERT_EQ(std::system(("cd " + dir.path + " && ewfacquirestream -q -c none -t ewf < raw >/dev/null 2>&1").c_str()), 0);
    const std::string e01 = dir.path + "/ewf.E01";
    expect_ranges_match("EWF set", [&](const std::string& range) { return run({BIN, "--range", range, e01}); });
}

TEST(RangeScanTest, SizeIsTheLengthOfWhatIsScanned) {
    const temp_dir dir;
    const temp_file raw(the_image());
    ASSERT_EQ(std::system(("cd " + dir.path + " && split -d -a 3 --numeric-suffixes=1 -b 300007 " + raw.path +
                           " disk.").c_str()),
              0);
    const std::string want = std::to_string(SIZE) + "\n";
    EXPECT_EQ(run({BIN, "--size", raw.path}).out, want);
    EXPECT_EQ(run({BIN, "--size", dir.path + "/disk.001"}).out, want) << "the whole set";
    EXPECT_EQ(run({BIN, "--size", "-"}, raw.path.c_str()).out, want) << "standard input at its first byte";
    // A file shorter than a window is read in order, but its length is known.
    const temp_file small(bytes(600 - 77, 1));
    EXPECT_EQ(run({BIN, "--size", small.path}).out, "523\n");
    const temp_file empty(bytes{});
    EXPECT_EQ(run({BIN, "--size", empty.path}).out, "0\n");
    const run_result r = run({BIN, "--size", "/dev/stdin"}, "/dev/null");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Failed to tell the length of /dev/stdin: it is read as a stream\n");
    EXPECT_EQ(r.out, "");
}

// --expect-size, as a worker scans a part of an image that a dispatcher
// sized before: an image shorter now fails where it ends, as one cut short
// under a single scan does, with every hit before that, and a range that
// lies before its end is scanned as ever; a longer one is scanned only to
// the length it had. The split set is the image's own length too, its
// last piece gone: nothing past the pieces there may be asked for.
TEST(RangeScanTest, ExpectSizeHoldsTheScanToTheSizedLength) {
    const temp_dir dir;
    const temp_file raw(the_image());
    ASSERT_EQ(std::system(("cd " + dir.path + " && split -d -a 3 --numeric-suffixes=1 -b 300007 " + raw.path +
                           " disk. && rm disk.003").c_str()),
              0);
    constexpr std::uint64_t PIECES = 2 * 300007;
    const hits all = reference(the_image());
    const bytes head(the_image().begin(), the_image().begin() + SIZE / 2);
    const std::string sized_more = std::to_string(SIZE + 1000), first = dir.path + "/disk.001";
    const std::string pieces_end = lines_in(reference(bytes(the_image().begin(), the_image().begin() + PIECES)), 0, UINT64_MAX);
    const struct {
        const char* what;
        std::vector<std::string> args;
        int status;
        std::string out, err;
    } cases[] = {
        {"a file shorter than sized", {"--expect-size", std::to_string(SIZE + 1000), raw.path}, 1,
         lines_in(all, 0, UINT64_MAX), "Failed to read file " + raw.path + " at byte " + std::to_string(SIZE) + "\n"},
        {"a range of it before its end", {"--expect-size", sized_more, "--range", "1000-200000", raw.path}, 0,
         lines_in(all, 1000, 200000), ""},
        {"a range of it past its end", {"--expect-size", sized_more, "--range", std::to_string(SIZE + 10) + "-", raw.path}, 1,
         "", "Failed to read file " + raw.path + " at byte " + std::to_string(SIZE + 10) + "\n"},
        {"a file longer than sized", {"--expect-size", std::to_string(SIZE / 2), raw.path}, 0,
         lines_in(reference(head), 0, UINT64_MAX), ""},
        {"a file as long as sized", {"--expect-size", std::to_string(SIZE), raw.path}, 0, lines_in(all, 0, UINT64_MAX), ""},
        {"a split set shorter than sized", {"--expect-size", std::to_string(SIZE), first}, 1, pieces_end,
         "Failed to read file " + first + " at byte " + std::to_string(PIECES) + "\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const run_result r = run(argv);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
        EXPECT_EQ(r.out, c.out) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
    }
    const temp_file small(bytes(300, 1));
    const run_result shorter = run({BIN, "--expect-size", "600", small.path});
    EXPECT_EQ(shorter.err, "Failed to read file " + small.path + " at byte 300\n") << "a file read in order";
    const run_result stream = run({BIN, "--expect-size", "600", "-"}, "/dev/null");
    EXPECT_EQ(stream.err, "Failed to tell the length of -: it is read as a stream\n");
    for (const char* bad : {"", "12Q", "-5", "x"}) {
        const run_result r = run({BIN, "--expect-size", bad, raw.path});
        EXPECT_EQ(r.status, 1) << bad;
        EXPECT_EQ(r.err.rfind(BIN + ": bad --expect-size '" + bad + "': ", 0), 0u) << r.err;
    }
}

}  // namespace
