// The scan loop: every position of the image, tested once, in order.
#pragma once

struct image;

// Reports every header in the image from its first byte on, after fill()
// has succeeded; returns at the end of the image with all hits written.
// Any failure ends the process.
void scan(image& img);
