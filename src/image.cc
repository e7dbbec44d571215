#include "image.hpp"

#include "out.hpp"

bool open_image(image& img, const char* path) {
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr)
        return false;
    attach_image(img, f, path);
    return true;
}

void attach_image(image& img, std::FILE* f, const char* path) {
    // Unbuffered: block reads go straight into the window's block instead
    // of through a second copy in the stream's own buffer.
    std::setvbuf(f, nullptr, _IONBF, 0);
    img.f = f;
    img.path = path;
}

void close_image(image& img) {
    if (img.f != nullptr)
        std::fclose(img.f);
    img.f = nullptr;
}

std::size_t read_image(image& img, unsigned char* dst, std::size_t n, std::size_t need) {
    std::size_t got = 0;
    // fread may come back short before the end, e.g. on a signal; only EOF
    // or an error ends the image.
    while (got < n && !img.failed) {
        const std::size_t r = std::fread(dst + got, 1, n - got, img.f);
        got += r;
        if (r == 0) {
            img.failed = std::ferror(img.f) != 0;
            break;
        }
    }
    if (img.failed && got < need)
        die(1, "Failed to read file %s\n", img.path);
    return got;
}
