// Standard output for hits, and the one way the program fails.
//
// Hits are formatted into a fixed buffer and written with write(2) when a
// block is done or the buffer fills: one system call per block, never one
// per hit. The buffer is only ever written through write(2), so it can be
// flushed from a signal handler as well.
#pragma once

#include <cstddef>
#include <cstdint>

// Queues one line: pos in decimal and a newline.
void out_hit(std::uint64_t pos);

// Writes every queued line. False when standard output fails; the failure
// has been reported and the process should end with status 1.
bool out_flush();

// When standard output is a pipe whose reader has gone, ends the process as
// a write to it would: by SIGPIPE, or where that is ignored, with "Failed
// to write output" and status 1. Lets `pstfind IMAGE | head -1` end as soon
// as head does, not when the next hit happens to be written.
void out_check_reader();

// Writes all n bytes to fd, retrying after signals; false on failure.
// Safe in a signal handler.
bool write_all(int fd, const char* p, std::size_t n);

// Flushes the hits, writes "Failed to read file PATH at byte N" and ends
// the process with status 1. Safe in a signal handler.
[[noreturn]] void fail_read(const char* path, std::uint64_t pos);

// At the normal end: writes what is queued and closes standard output,
// whose errors may show only then. False after reporting a failure.
bool out_close();

// Sends output to fd instead of standard output (tests).
void out_to(int fd);

// Flushes the hits found so far, writes the message (with arg in place of
// its %s, if any) to standard error and ends the process with status.
[[noreturn]] void die(int status, const char* fmt, const char* arg = nullptr);
