// pstfind: prints the byte position of every PST file header in an image.
#include <cstdio>
#include <string>

#include "image.hpp"
#include "out.hpp"
#include "pipeline.hpp"
#include "progress.hpp"

int main(int argc, char** argv) {
    watch_signals();
    if (argc != 2) {
        std::fprintf(stderr, "Usage: %s image\n", argc > 0 ? argv[0] : "pstfind");
        return 1;
    }
    image img;
    std::string why;
    if (!open_image(img, argv[1], why)) {
        if (why.empty())
            std::fprintf(stderr, "Failed to open file %s\n", argv[1]);
        else
            std::fprintf(stderr, "Failed to open file %s: %s\n", argv[1], why.c_str());
        return 1;
    }
    progress_start(img.size);
    scan_image(img);
    close_image(img);
    progress_end();
    return out_close() ? 0 : 1;
}
