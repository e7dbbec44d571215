#include "driver/options.hpp"

#include <getopt.h>

#include <cctype>
#include <cstring>

#ifndef PSTFIND_VERSION
#define PSTFIND_VERSION "unknown"
#endif

namespace {

constexpr std::uint64_t SECTOR = 512;

// One number of a range, with its unit; p is left after it.
bool parse_number(const char*& p, bool is_end, std::uint64_t& value, std::string& why) {
    if (!std::isdigit(static_cast<unsigned char>(*p))) {
        why = "not a number";
        return false;
    }
    std::uint64_t v = 0;
    for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
        const auto d = static_cast<std::uint64_t>(*p - '0');
        if (v > (UINT64_MAX - d) / 10) {
            why = "a number of 2^64 or more";
            return false;
        }
        v = v * 10 + d;
    }
    std::uint64_t unit = 1;
    switch (*p) {
    case 'K': case 'k': unit = std::uint64_t{1} << 10; break;
    case 'M': case 'm': unit = std::uint64_t{1} << 20; break;
    case 'G': case 'g': unit = std::uint64_t{1} << 30; break;
    case 'T': case 't': unit = std::uint64_t{1} << 40; break;
    case 's': case 'S': unit = SECTOR; break;
    default: break;
    }
    if (unit != 1)
        ++p;
    // The last sector named is in the range: its end is the next one's start.
    if (unit == SECTOR && is_end) {
        if (v == UINT64_MAX) {
            why = "a number of 2^64 or more";
            return false;
        }
        ++v;
    }
    if (v > UINT64_MAX / unit) {
        why = "a number of 2^64 or more";
        return false;
    }
    value = v * unit;
    return true;
}

// What getopt_long refused: optopt is a short option's character, or the
// value of a long option given an argument it does not take, or 0 for a
// long option that does not exist, arg holding it.
std::string unknown_option(const char* arg, int optopt_value, const option* longs) {
    for (const option* o = longs; o->name != nullptr; ++o)
        if (o->val == optopt_value)
            return "option '--" + std::string(o->name) + "' does not take an argument";
    if (optopt_value != 0)
        return "unknown option '-" + std::string(1, static_cast<char>(optopt_value)) + "'";
    return "unknown option '" + std::string(arg) + "'";
}

}  // namespace

bool parse_range(const char* text, scan_range& range, bool& has_end, std::string& why) {
    const char* p = text;
    std::uint64_t first = 0, end = UINT64_MAX;
    if (!parse_number(p, false, first, why))
        return false;
    if (*p != '-') {
        why = *p == '\0' ? "no '-' after the start" : "not a number";
        return false;
    }
    ++p;
    has_end = *p != '\0';
    if (has_end && !parse_number(p, true, end, why))
        return false;
    if (*p != '\0') {
        why = "not a number";
        return false;
    }
    if (first > end) {
        why = "the start is past the end";
        return false;
    }
    range.first = first;
    range.end = end;
    return true;
}

parsed parse_options(int argc, char** argv, options& opts, std::string& why) {
    const char* name = argc > 0 ? argv[0] : "pstfind";
    enum { RANGE = 256, SIZE, DETAILS, CARVE, HELP, VERSION, KEEP_GOING, VERIFY, EXPECT_SIZE, OST, FILES };
    static const option longs[] = {
        {"range", required_argument, nullptr, RANGE},   {"size", no_argument, nullptr, SIZE},
        {"details", no_argument, nullptr, DETAILS},     {"carve", required_argument, nullptr, CARVE},
        {"help", no_argument, nullptr, HELP},           {"version", no_argument, nullptr, VERSION},
        {"keep-going", no_argument, nullptr, KEEP_GOING},
        {"verify", no_argument, nullptr, VERIFY},
        {"expect-size", required_argument, nullptr, EXPECT_SIZE},
        {"ost", no_argument, nullptr, OST},
        {"files", no_argument, nullptr, FILES},
        {nullptr, 0, nullptr, 0}};
    opterr = 0;
    optind = 0;  // from the start, and anew on every call
    // ':' first: a missing argument is told from an unknown option. -h and
    // -V are the usual short forms of --help and --version.
    for (int c; (c = getopt_long(argc, argv, ":hV", longs, nullptr)) != -1;) {
        switch (c) {
        case RANGE:
            if (!parse_range(optarg, opts.range, opts.sized_range, why)) {
                why = std::string(name) + ": bad --range '" + optarg + "': " + why;
                return parsed::usage_error;
            }
            break;
        case SIZE: opts.size_only = true; break;
        case EXPECT_SIZE: {
            const char* p = optarg;
            const bool number = parse_number(p, false, opts.expected_size, why);
            if (!number || *p != '\0') {
                why = std::string(name) + ": bad --expect-size '" + optarg + "': " + (number ? "not a number" : why);
                return parsed::usage_error;
            }
            opts.size_expected = true;
            break;
        }
        case DETAILS: opts.details = true; break;
        case CARVE: opts.carve_dir = optarg; break;
        case KEEP_GOING: opts.keep_going = true; break;
        case VERIFY: opts.verify = true; break;
        case OST: opts.ost = true; break;
        case FILES: opts.files = true; break;
        case 'h': case HELP: return parsed::help;
        case 'V': case VERSION: return parsed::version;
        case ':':  // only long options take one, and they leave optind past themselves
            why = std::string(name) + ": option '" + argv[optind - 1] + "' needs an argument";
            return parsed::usage_error;
        default:
            why = std::string(name) + ": " + unknown_option(argv[optind - 1], optopt, longs);
            return parsed::usage_error;
        }
    }
    // "Usage: NAME image" stays the line scripts know, byte for byte; a
    // second line says what was wrong and where the options are listed:
    // the bare line named none of them, and said nothing of a second image.
    const std::string usage = std::string("Usage: ") + name + " image\n" + name + ": ";
    const std::string see_help = std::string("; ") + name + " --help lists the options";
    if (argc == optind) {
        why = usage + "no image named" + see_help;
        return parsed::usage_error;
    }
    if (argc - optind > 1) {
        why = usage + std::to_string(argc - optind) + " images named ('" + argv[optind] + "', '" + argv[optind + 1] +
              (argc - optind > 2 ? "', ...)" : "')") + ", one is scanned at a time" + see_help;
        return parsed::usage_error;
    }
    if (opts.files && !opts.details && opts.carve_dir == nullptr) {
        why = std::string(name) + ": --files needs --details or --carve";
        return parsed::usage_error;
    }
    opts.image = argv[optind];
    return parsed::scan;
}

std::string help_text(const char* name) {
    return std::string("Usage: ") + name + " [OPTION]... IMAGE\n" +
           "Print the byte position of every PST mail-store header in IMAGE, one per line,\n"
           "in ascending order. IMAGE is a file, a device, '-' for standard input, an EWF\n"
           "set (disk.E01), a split raw set (disk.001), or a VMDK, VHD, VHDX, qcow or\n"
           "qcow2 virtual disk.\n"
           "\n"
           "  --range START-END  test only the positions from START up to END (END not\n"
           "                     included; left out: to the end of the image); numbers in\n"
           "                     bytes, with K, M, G or T for KiB, MiB, GiB or TiB, or s for\n"
           "                     512-byte sectors (an END in sectors is the last sector in\n"
           "                     the range, as mmls prints it)\n"
           "  --size             print the length in bytes of the image (not of a range)\n"
           "  --expect-size N    the image was N bytes long when --size told it: scan no\n"
           "                     byte past N, and fail where it ends if it is now shorter\n"
           "  --details          print, instead of each position, a line of what its\n"
           "                     header says and what was checked\n"
           "  --carve DIR        carve each store whose header checks out into\n"
           "                     DIR/POSITION.pst, and describe every hit in DIR/report.xml\n"
           "  --keep-going       go on past each stretch of a file, device or EWF set that\n"
           "                     cannot be read, saying each on standard error, and end\n"
           "                     with status 1\n"
           "  --verify           hash what is scanned (MD5, SHA-1): an EWF set's media is\n"
           "                     checked against the hashes the set stores; other images'\n"
           "                     digests are printed on standard error\n"
           "  --ost              find offline stores (OST) too, carved as POSITION.ost;\n"
           "                     without it, --details and --carve count those passed over\n"
           "  --files            with --details or --carve: the partition, file and state\n"
           "                     (allocated, deleted, unallocated) of each hit's bytes\n"
           "  -h, --help         print this help\n"
           "  -V, --version      print the version\n"
           "\n"
           "Exit status: 0 when the scan reached its end, 1 on a failure (a one-line\n"
           "message says which), a stretch skipped or a hash that does not match, 2 on\n"
           "an internal error. See pstfind(1).\n";
}

std::string version_text() { return std::string("pstfind ") + PSTFIND_VERSION + "\n"; }
