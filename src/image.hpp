// The image stream: the one file the scan reads, opened by path, read once
// from the first byte to the last.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct image {
    std::FILE* f = nullptr;
    const char* path = "";
    bool failed = false;  // a read has failed; the next one reports it
};

// Opens path for binary reading. False when it cannot be opened.
bool open_image(image& img, const char* path);

// Scans an already open stream; path names it in messages.
void attach_image(image& img, std::FILE* f, const char* path);

void close_image(image& img);

// Reads up to n bytes into dst and returns how many arrived, fewer than n
// only at the end of the image. A read error ends the process with "Failed
// to read file PATH", status 1; but when at least `need` bytes arrived
// before it, they are returned first so that the scan tests them, and the
// next call reports the error.
std::size_t read_image(image& img, unsigned char* dst, std::size_t n, std::size_t need);
