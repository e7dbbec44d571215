// The window's contract, position by position, across every refill.
#include <gtest/gtest.h>


#include "helpers.hpp"
#include "image.hpp"
#include "window.hpp"

namespace {

// Walks the window over the whole image and checks, at every position, that
// window bytes 0 and 523 (and every byte, at and around each refill or new
// mapping) are the image's bytes at offset and offset + 523.
void walk(image& im, const bytes& img) {
    ASSERT_TRUE(fill(im));
    std::uint64_t expected = 0;
    do {
        ASSERT_EQ(offset, expected);
        ASSERT_EQ(getboff(0), img[offset]) << "at " << offset;
        ASSERT_EQ(getboff(WSIZE - 1), img[offset + WSIZE - 1]) << "at " << offset;
        // Every byte where the view has just changed or is about to.
        if (woff < 2 || ahead() < 2 || offset % WSIZE == 0) {
            for (std::size_t i = 0; i < WSIZE; ++i) {
                ASSERT_EQ(getboff(i), img[offset + i]) << "at " << offset << " index " << i;
            }
        }
        ++expected;
    } while (next(im));
    EXPECT_EQ(offset, img.size() - WSIZE) << "the end leaves the window where it was";
    EXPECT_FALSE(next(im)) << "the end stays the end";
    EXPECT_EQ(offset, img.size() - WSIZE);
}

TEST(WindowTest, ShowsEveryImageByteAcrossRefills) {
    std::mt19937_64 rng(7);
    for (const std::size_t size : {WSIZE, WSIZE + 1, BLOCK + WSIZE - 1, BLOCK + WSIZE, BLOCK + WSIZE + 1,
                                   3 * BLOCK + 1000, STRETCH - 1, STRETCH, STRETCH + 1, 2 * STRETCH + 1000}) {
        SCOPED_TRACE(size);
        const bytes img = random_bytes(rng, size);
        temp_file f(img);
        image im;
        std::string why;
        ASSERT_TRUE(open_image(im, f.path.c_str(), why));
        walk(im, img);
        close_image(im);
    }
}

TEST(WindowTest, MapsRegularFilesAndReadsPipes) {
    temp_file f(bytes(WSIZE, 1));
    image im;
    std::string why;
    ASSERT_TRUE(open_image(im, f.path.c_str(), why));
    EXPECT_EQ(im.how, image::kind::mapped);
    close_image(im);
    ASSERT_TRUE(open_image(im, "/dev/null", why));
    EXPECT_EQ(im.how, image::kind::stream);
    close_image(im);
}

TEST(WindowTest, ShowsEveryImageByteFromAPipe) {
    std::mt19937_64 rng(8);
    const bytes img = random_bytes(rng, 2 * BLOCK + 3 * WSIZE);
    // Pieces of a size that divides neither the block nor the window.
    feed pipe(img, 4093, 9);
    image im;
    std::string why;
    attach_image(im, pipe.fd, "pipe");
    walk(im, img);
    close_image(im);
}

TEST(WindowTest, Byte255IsData) {
    const bytes img(BLOCK + 2 * WSIZE, 0xFF);
    temp_file f(img);
    image im;
    std::string why;
    ASSERT_TRUE(open_image(im, f.path.c_str(), why));
    walk(im, img);
    close_image(im);
}

TEST(WindowTest, ShortImageDoesNotFill) {
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, WSIZE - 1}) {
        temp_file f(bytes(size, '!'));
        image im;
        std::string why;
        ASSERT_TRUE(open_image(im, f.path.c_str(), why));
        EXPECT_FALSE(fill(im)) << size;
        close_image(im);
    }
}

TEST(WindowDeathTest, ReadOutOfRangeEndsWithStatus2) {
    // A mapped image has threads working ahead: the child runs the test
    // afresh instead of being forked from among them.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    temp_file f(bytes(WSIZE, 1));
    image im;
    std::string why;
    ASSERT_TRUE(open_image(im, f.path.c_str(), why));
    ASSERT_TRUE(fill(im));
    EXPECT_EXIT(getboff(WSIZE), ::testing::ExitedWithCode(2), "^Error: Out of bounds\n$");
    EXPECT_EXIT(getboff(UINT64_MAX), ::testing::ExitedWithCode(2), "^Error: Out of bounds\n$");
    close_image(im);
}

}  // namespace
