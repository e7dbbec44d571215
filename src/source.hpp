// The kinds of image source behind image.hpp: what open_image chooses
// between and view_image hands the window to. Each kind lives in a file of
// its own:
//
//   mapped.cc     regular files, block devices and split raw sets, mapped
//                 a piece at a time, with threads that prefilter ahead
//   stream.cc     block reads of a descriptor or a read function
//   ewf_media.cc  the media of an EWF set, decompressed by threads ahead
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "image.hpp"

// mapped.cc

// The length of a regular file or block device that can be mapped, or 0.
std::uint64_t mappable_size(int fd);

// Fills in the pieces when path names the first piece of a split raw set,
// and returns true; why is then set when the set is incomplete.
bool find_split_set(image& img, const char* path, std::string& why);

// Maps the first of img.pieces, img.fd open on it. False when it cannot be
// mapped; the image is then left as it was.
bool start_mapped(image& img);
bool view_mapped(image& img, std::uint64_t pos);
void check_mapped(const image& img);
void close_mapped(image& img);

// stream.cc

void start_stream(image& img, read_fn rd, void* ctx);
bool view_stream(image& img, std::uint64_t pos);

// Reads img.fd, for an image given as ctx.
ssize_t read_fd(void* ctx, unsigned char* dst, std::size_t n);

// ewf_media.cc

// Opens the EWF set whose first segment is path, for the window to view
// its media.
bool start_ewf(image& img, const char* path, std::string& why);
bool view_ewf(image& img, std::uint64_t pos);
void close_ewf(image& img);
