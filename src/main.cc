// pstfind: prints the byte position of every PST file header in an image.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "carve.hpp"
#include "image.hpp"
#include "options.hpp"
#include "out.hpp"
#include "pipeline.hpp"
#include "progress.hpp"

namespace {

// Writes text to standard output and closes it: 0, or 1 after "Failed to
// write output".
int print(const std::string& text) {
    if (!write_all(1, text.data(), text.size())) {
        std::fprintf(stderr, "Failed to write output\n");
        return 1;
    }
    return out_close() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Installed before the options are parsed and the image opened, so that signals sent during
    // those steps are held as flags until the first checkpoint.
    watch_signals();
    options opts;
    std::string why;
    switch (parse_options(argc, argv, opts, why)) {
    case parsed::usage_error: std::fprintf(stderr, "%s\n", why.c_str()); return 1;
    case parsed::help: return print(help_text(argc > 0 ? argv[0] : "pstfind"));
    case parsed::version: return print(version_text());
    case parsed::scan: break;
    }
    image img;
    if (!open_image(img, opts.image, why)) {
        // An empty why means open_image gave no reason, so the message ends at the file's name.
        if (why.empty())
            std::fprintf(stderr, "Failed to open file %s\n", opts.image);
        else
            std::fprintf(stderr, "Failed to open file %s: %s\n", opts.image, why.c_str());
        return 1;
    }
    if (opts.size_only) {
        std::uint64_t length = 0;
        // A stream image has no length to tell, so size_only fails on it instead of reading to the
        // end.
        if (!image_length(img, length)) {
            std::fprintf(stderr, "Failed to tell the length of %s: it is read as a stream\n", opts.image);
            return 1;
        }
        const int status = print(std::to_string(length) + "\n");
        close_image(img);
        return status;
    }
    carver carve;
    // carve stays nullptr unless a carve directory is given and its carver starts.
    scan_job job{opts.range, opts.details, nullptr, opts.ost ? store_kinds::pst_and_ost : store_kinds::pst};
    if (opts.carve_dir != nullptr) {
        if (!carve.start(opts.carve_dir, img, std::vector<std::string>(argv, argv + argc), why)) {
            std::fprintf(stderr, "%s\n", why.c_str());
            return 1;
        }
        job.carve = &carve;
    }
    if (opts.details) {
        out_lines(DETAILS_HEADER, sizeof DETAILS_HEADER - 1, 0);
        out_lines("\n", 1, 0);
    }
    // The display counts the range: to its end, or to the image's.
    const scan_range& r = opts.range;
    std::uint64_t span = 0;
    // Both ends are clipped to the image: range 100 to 5000 on a 1000-byte image counts 900 bytes,
    // and a range starting past the end counts 0. A stream with no sized range also counts 0,
    // shown as unknown.
    if (img.positional)
        span = std::min(r.end, img.size) - std::min(r.first, img.size);
    else if (opts.sized_range)
        span = r.end - r.first;
    progress_start(r.first, span);
    scan_image(img, job);
    close_image(img);
    // Acts on any pending stop before the exit status comes from closing the output.
    progress_end();
    return out_close() ? 0 : 1;
}
