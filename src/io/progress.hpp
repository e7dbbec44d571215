// What the scan tells the person watching it, and how it stops when asked.
//
// A progress line on standard error, redrawn in place and fitted to the
// terminal's width, while standard error is a terminal and standard output
// is not (hits on a terminal would break into it). SIGUSR1 prints one
// line, newline-terminated, wherever standard error goes. SIGINT, SIGTERM
// and SIGHUP end the scan at its next checkpoint with the hits found so far
// written, however slowly the output's reader takes them, and the process
// then dies by that signal, as the shell or a supervisor expects; a second
// one ends it at once.
//
// The signal handlers only set flags; the scan acts on them at checkpoint()
// and wherever a system call returns EINTR. They are installed without
// SA_RESTART so that a read or write blocked on a stalled pipe returns
// EINTR instead of waiting on.
#pragma once

#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Installs the signal handlers, first thing, so that a SIGUSR1 sent while
// the image is still being opened does not end the process; the signals
// are acted on from the first checkpoint on. A signal ignored when the
// program starts (nohup, a background job) stays ignored.
void watch_signals();

// Starts the clock and, where it is wanted, the display of a scan that
// starts at image position from and runs for total bytes (0 when that is
// not known: a pipe read to its end).
void progress_start(std::uint64_t from, std::uint64_t total);

// The scan has reached image position pos. Called once per block or
// stretch, and after every read or wait that returned EINTR. Acts on a
// pending signal (a stop never returns) and redraws the display when due.
// Costs a flag test when there is nothing to show, and a coarse clock read
// when there is.
void checkpoint(std::uint64_t pos);

// checkpoint(pos) when called on the main thread, the one that acts on
// signals; nothing on a thread ahead of it (which has them blocked).
void checkpoint_here(std::uint64_t pos);

// Whether this is the process's main thread.
bool on_main_thread();

// Whether a stop signal has come and waits to be acted on: for work done
// where a stop may not end the process at once (the carver writing its
// report), which gives up early instead.
bool stop_pending();

// fn runs once when a signal stops the scan or standard output's reader
// goes away, just before the process dies by it (the carver closes its
// report), outside any signal handler. SIGPIPE is held back from then on,
// so that a write to a reader that has gone comes here too.
void at_stop(void (*fn)());

// What a progress line shows.
struct progress_figures {
    std::uint64_t done = 0;   // bytes scanned
    std::uint64_t total = 0;  // of how many, 0 when unknown
    std::uint64_t ms = 0;     // since the scan started
    std::uint64_t found = 0;  // hits so far
};

// The progress line for f in fewer than columns characters (0: any
// length), as the display draws it on a terminal that wide (tests).
std::string progress_line(const progress_figures& f, std::size_t columns);

// Work before or after the scan's pass, shown as a phase while it runs:
// on a line of its own in place of the scan's figures, what is being done
// and its own progress. "reading the files of partition 2 (sector 2048):
// 12345 files"; "recovering store 1 of 2 through its file: 5.2 MiB of
// 13.3 MiB, 39%, 2.1 MiB/s, 0:03 left". The display and the SIGUSR1 line
// show it while it lives; checkpoint() goes on acting on signals and
// redrawing, now the phase's line. A phase begun while another runs
// stands in for it until it ends (a pass inside a rebuild), and the line
// goes back to the one before. Begun and ended on the main thread; its
// figures may be moved on from any.
class progress_phase {
public:
    // name: what is being done (copied, cut at 95 characters); total: of
    // what it counts, 0 when not known (the line then shows what is done,
    // or the name alone while nothing is); unit: what it counts, a plural
    // noun ("files"), or nullptr for bytes, shown as sizes with a rate.
    explicit progress_phase(std::string_view name, std::uint64_t total = 0, const char* unit = nullptr);
    ~progress_phase();
    progress_phase(const progress_phase&) = delete;
    progress_phase& operator=(const progress_phase&) = delete;

    // Done so far; it never goes back. On the main thread, a checkpoint
    // too: a pending signal is acted on and the line redrawn when due.
    void step(std::uint64_t done);

    struct state;

private:
    state* s_;
};

// Adds n to what the innermost phase has done, if one runs: for work that
// does not know which phase it serves (writing a store's runs, for a
// recovery or a rebuild). From any thread; no checkpoint.
void phase_add(std::uint64_t n);

// What a phase's line shows.
struct phase_figures {
    const char* name = "";
    std::uint64_t done = 0;
    std::uint64_t total = 0;       // 0 when unknown
    std::uint64_t ms = 0;          // since the phase began
    const char* unit = nullptr;    // nullptr: bytes
};

// The phase's line for f in fewer than columns characters (0: any length),
// as the display draws it (tests).
std::string phase_line(const phase_figures& f, std::size_t columns);

// At the normal end of the scan: acts on a pending signal, then erases the
// display.
void progress_end();

// Clears the progress line from the terminal, if one is shown, so that a
// message written next stands alone. Async-signal-safe.
void progress_erase();

// For write_all after a write returned EINTR: with a stop pending, erases
// the display and dies by the signal at once. What write_all writes is no
// hit (the display, messages, carves, the report), and a stalled terminal
// must not hold a stop up. A SIGUSR1 line asked for is printed. Returns
// when there is no stop. Async-signal-safe.
void write_interrupted();

// For a write of hits after it returned EINTR or short. A first stop
// signal lets it go on: the scan stops at its next checkpoint, and the
// hits found so far go out for as long as the reader takes them, however
// slowly. A second stop ends the process at once, as does the reader going
// away (EPIPE). A SIGUSR1 line asked for is printed. Async-signal-safe.
void hits_write_interrupted();

// Ends the process by SIGPIPE after erasing the display (SIGPIPE is held
// back while the display is up, so that a write's EPIPE gets here first).
// Returns only when SIGPIPE is ignored. Async-signal-safe.
void end_by_sigpipe();

// Holds the signals above back while it lives, for calls into a library
// that would take a read or open interrupted by one for a failure (libewf).
// They are delivered when it ends, and acted on at the next checkpoint.
struct hold_signals {
    hold_signals();
    ~hold_signals();
    hold_signals(const hold_signals&) = delete;
    hold_signals& operator=(const hold_signals&) = delete;

private:
    sigset_t old;
};
