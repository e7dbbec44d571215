#include "io/progress.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstddef>
#include <iterator>
#include <thread>

#include "io/out.hpp"

struct progress_phase::state {
    char name[96];
    std::uint64_t total = 0;
    const char* unit = nullptr;
    std::uint64_t began = 0;  // ns
    std::atomic<std::uint64_t> done{0};
    state* outer = nullptr;   // the phase it stands in for
};

namespace {

// The innermost phase running; nullptr during the scan. Changed on the
// main thread only; read by phase_add from any.
std::atomic<progress_phase::state*> current_phase{nullptr};

constexpr std::uint64_t MS = 1000 * 1000;  // in nanoseconds
// A scan that is over within a second shows nothing that would only flash.
constexpr std::uint64_t FIRST_DRAW = 1000 * MS;
// Four redraws a second read as live; the coarse clock ticks every 4 ms or
// less, so the interval holds to within a few percent.
constexpr std::uint64_t REDRAW = 250 * MS;

constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int REPORT_SIGNAL = SIGUSR1;

// Set by the handlers, cleared by whoever acts on them.
volatile std::sig_atomic_t stop_signal = 0;
// Stop signals received, up to 2: the first stops the scan and lets the
// hits found so far go out, the second ends the process at once. The
// handler runs with the stop signals blocked, so that one landing inside
// another's handler is not lost.
volatile std::sig_atomic_t stops = 0;
volatile std::sig_atomic_t report_asked = 0;
// A progress line is on the terminal and has to be erased before anything
// else is written to standard error.
volatile std::sig_atomic_t shown = 0;
// A line is being written: a SIGUSR1 that interrupts its write waits for
// it, since a report written from inside the interrupted write would nest
// one call deeper per signal while standard error is stalled, until the
// stack ran out.
volatile std::sig_atomic_t writing_line = 0;

bool display = false;     // standard error shows a progress line
bool pipe_held = false;   // hold_sigpipe blocked SIGPIPE
std::uint64_t origin = 0;  // the image position the scan starts at
std::uint64_t total = 0;   // the bytes it runs for, 0 when unknown
std::uint64_t run_started = 0;  // when the process set its handlers up
std::uint64_t started = 0;      // when the scan started
std::uint64_t next_draw = 0;
std::uint64_t reached = 0;  // the position of the last checkpoint

constexpr char ERASE[] = "\r\033[K";

// Static initialisation runs on the main thread.
const std::thread::id main_thread = std::this_thread::get_id();

// A signal that lands just before a read or write blocks on a stalled pipe
// sets its flag and interrupts nothing: the alarm then interrupts the
// blocked call, once a second until the signal is acted on.
extern "C" void on_stop(int sig) {
    stop_signal = sig;
    if (stops < 2)
        stops = stops + 1;
    ::alarm(1);
}
extern "C" void on_report(int) {
    report_asked = 1;
    ::alarm(1);
}
extern "C" void on_alarm(int) {
    if ((stop_signal | report_asked) != 0)
        ::alarm(1);
}

// Nanoseconds on a clock that the vDSO reads without a system call; 4 ms
// resolution is ample for a display redrawn every 250 ms.
std::uint64_t now_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000 * MS + static_cast<std::uint64_t>(ts.tv_nsec);
}

// A progress line composed without the C library's formatting, which is
// not safe in a signal handler.
struct line {
    char s[160];
    std::size_t n = 0;

    void add(const char* t) {
        while (*t != '\0' && n < sizeof s)
            s[n++] = *t++;
    }
    void add_number(std::uint64_t v) {
        if (n + 20 <= sizeof s)
            n += put_decimal(s + n, v);
    }
    // In binary units with one decimal: "523 B", "1.5 GiB".
    void add_size(std::uint64_t bytes) {
        static constexpr const char* UNITS[] = {" B", " KiB", " MiB", " GiB", " TiB", " PiB", " EiB"};
        unsigned u = 0;
        while (u + 1 < std::size(UNITS) && bytes >> (10 * (u + 1)) != 0)
            ++u;
        add_number(bytes >> (10 * u));
        if (u > 0) {
            const std::uint64_t rest = bytes & ((std::uint64_t{1} << (10 * u)) - 1);
            add(".");
            add_number((rest * 10) >> (10 * u));
        }
        add(UNITS[u]);
    }
    // "2:05" or "1:02:05".
    void add_duration(std::uint64_t secs) {
        if (secs >= 3600) {
            add_number(secs / 3600);
            add(":");
            add_two_digits(secs / 60 % 60);
        } else {
            add_number(secs / 60);
        }
        add(":");
        add_two_digits(secs % 60);
    }
    void add_two_digits(std::uint64_t v) {
        if (v < 10)
            add("0");
        add_number(v);
    }
};

// The parts that a line too wide for its terminal loses, one more at each
// level: the rate first, then the time left, then the image's length, then
// the bytes scanned where the percentage stands in for them. The
// percentage and the hits tell the most in the least room, and keep it.
enum : unsigned { KEEP_ALL, NO_RATE, NO_TIME_LEFT, NO_TOTAL, NO_BYTES };

// "1.5 GiB of 64.0 GiB, 2%, 1.2 GiB/s, 0:52 left": done of total after ms
// milliseconds, in bytes (unit nullptr) or in things counted ("120 of 400
// files, 30%, 0:10 left", with no rate); without the total, percentage and
// time left when the total is unknown, and without the parts that drop
// names.
void compose_amount(line& l, std::uint64_t done, std::uint64_t of, std::uint64_t ms, const char* unit,
                    unsigned drop) {
    const std::size_t start = l.n;
    const auto next = [&] {
        if (l.n != start)
            l.add(", ");
    };
    const auto amount = [&](std::uint64_t v) {
        if (unit == nullptr)
            l.add_size(v);
        else
            l.add_number(v);
    };
    if (of != 0 && done > of)
        done = of;
    if (of == 0 || drop < NO_BYTES) {
        amount(done);
        if (of != 0 && drop < NO_TOTAL) {
            l.add(" of ");
            amount(of);
        }
        if (unit != nullptr) {
            l.add(" ");
            l.add(unit);
        }
    }
    if (of != 0) {
        next();
        // done * 100 would overflow beyond 160 PiB.
        l.add_number(of < (std::uint64_t{1} << 57) ? done * 100 / of : done / (of / 100));
        l.add("%");
    }
    if (unit == nullptr) {
        const std::uint64_t rate = ms == 0 ? 0 : done / ms * 1000 + done % ms * 1000 / ms;
        if (rate != 0 && drop < NO_RATE) {
            next();
            l.add_size(rate);
            l.add("/s");
        }
        if (rate != 0 && of != 0 && drop < NO_TIME_LEFT) {
            next();
            l.add_duration((of - done) / rate);
            l.add(" left");
        }
    } else if (done != 0 && ms != 0 && of != 0 && drop < NO_TIME_LEFT && of - done < UINT64_MAX / ms) {
        next();
        l.add_duration((of - done) * ms / done / 1000);
        l.add(" left");
    }
}

// "1.5 GiB of 64.0 GiB, 2%, 1.2 GiB/s, 0:52 left, 3 hits".
void compose(line& l, const progress_figures& f, unsigned drop) {
    compose_amount(l, f.done, f.total, f.ms, nullptr, drop);
    l.add(", ");
    l.add_number(f.found);
    l.add(f.found == 1 ? " hit" : " hits");
}

// "recovering store 1 of 2 through its file: 5.2 MiB of 13.3 MiB, 39%,
// 2.1 MiB/s, 0:03 left"; the name alone while nothing is counted.
void compose(line& l, const phase_figures& f, unsigned drop) {
    l.add(f.name);
    if (f.done == 0 && f.total == 0)
        return;
    l.add(": ");
    compose_amount(l, f.done, f.total, f.ms, f.unit, drop);
}

// The line for f in fewer than columns characters (0: unknown, any
// length): a line that reached the last column would wrap, on some
// terminals at once, and the redraw's "\r\033[K" then clears only its last
// row. Whole parts go first; a line still too wide is cut, as a last
// resort, since a number cut short reads as a smaller one.
template <typename figures>
void compose_within(line& l, const figures& f, std::size_t columns) {
    const std::size_t start = l.n;
    for (unsigned drop = KEEP_ALL;; ++drop) {
        l.n = start;
        compose(l, f, drop);
        if (columns == 0 || l.n - start < columns)
            return;
        if (drop == NO_BYTES) {
            l.n = start + columns - 1;
            return;
        }
    }
}

progress_figures figures_at(std::uint64_t pos, std::uint64_t now) {
    return {pos > origin ? pos - origin : 0, total, (now - started) / MS, out_count()};
}

// The line of what is being done now: the innermost phase's, or the
// scan's at pos.
void compose_now(line& l, std::uint64_t pos, std::uint64_t now, std::size_t columns) {
    if (const progress_phase::state* ph = current_phase.load(std::memory_order_acquire))
        compose_within(l,
                       phase_figures{ph->name, ph->done.load(std::memory_order_relaxed), ph->total,
                                     (now - ph->began) / MS, ph->unit},
                       columns);
    else
        compose_within(l, figures_at(pos, now), columns);
}

// The width of the terminal on standard error, 0 when unknown. Read at
// every redraw, one system call four times a second, so that a resize
// shows at the next one. A SIGWINCH handler could keep it instead, but it
// would interrupt system calls inside libewf, which takes EINTR for a
// failure: SA_RESTART does not restart every call (poll, timed waits),
// and the other handlers go without it so that blocked reads do return.
std::size_t terminal_columns() {
    winsize ws{};
    return ::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 ? ws.ws_col : 0;
}

// A process in the background of its terminal leaves the line to the
// foreground job, and does not get stopped by SIGTTOU under `stty tostop`.
bool in_foreground() {
    const pid_t fg = ::tcgetpgrp(STDERR_FILENO);
    return fg == -1 || fg == ::getpgrp();
}

void draw(std::uint64_t pos, std::uint64_t now) {
    if (!in_foreground())
        return;
    line l;
    l.add("\r");
    compose_now(l, pos, now, terminal_columns());
    l.add("\033[K");
    shown = 1;
    writing_line = 1;
    write_all(STDERR_FILENO, l.s, l.n);
    writing_line = 0;
}

// The line SIGUSR1 asks for: on a line of its own, the display (if any)
// redrawn below it at the next checkpoint.
void report(std::uint64_t pos) {
    line l;
    if (shown != 0) {
        shown = 0;
        l.add(ERASE);
    }
    // Not fitted: it ends with a newline and is never redrawn over.
    compose_now(l, pos, now_ns(), 0);
    l.add("\n");
    writing_line = 1;
    write_all(STDERR_FILENO, l.s, l.n);
    writing_line = 0;
    next_draw = 0;
}

void (*stop_hook)() = nullptr;

void run_stop_hook() {
    if (void (*hook)() = stop_hook) {
        stop_hook = nullptr;
        hook();
    }
}

// Dies by sig as if it had never been caught, once the hook has run.
[[noreturn]] void reraise(int sig) {
    run_stop_hook();
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    std::raise(sig);
    ::_exit(128 + sig);
}

void attend(std::uint64_t pos) {
    if (report_asked != 0) {
        report_asked = 0;
        report(pos);
    }
    if (const int sig = stop_signal; sig != 0) {
        out_flush();
        progress_erase();
        reraise(sig);
    }
}

// Catches sig with handler, unless it is ignored: a scan started by nohup,
// or in the background of a shell without job control, must keep ignoring
// the signals it was meant to.
void catch_unless_ignored(int sig, void (*handler)(int)) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN)
        return;
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    for (const int stop : STOP_SIGNALS)
        sigaddset(&sa.sa_mask, stop);
    sa.sa_flags = 0;  // no SA_RESTART: a blocked read or write returns EINTR
    ::sigaction(sig, &sa, nullptr);
}

sigset_t just(int sig) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    return set;
}

// SIGPIPE held back (on this thread, and on the threads it starts after),
// so that a write to a pipe whose reader has gone fails with EPIPE and the
// process ends through end_by_sigpipe, which erases the display and runs
// the stop hook first. Once: a second call would find it blocked already
// and take it for blocked by whoever started pstfind.
void hold_sigpipe() {
    if (pipe_held)
        return;
    sigset_t pipe = just(SIGPIPE), old;
    pipe_held = ::pthread_sigmask(SIG_BLOCK, &pipe, &old) == 0 && sigismember(&old, SIGPIPE) == 0;
}

// Whether standard error shows a line: a terminal, while standard output
// is not (hits on a terminal would break into it).
void decide_display() {
    display = ::isatty(STDERR_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 0;
    if (display)
        hold_sigpipe();
}

// What is being done has changed: a line shown is redrawn at the next
// checkpoint, where one showing the old work would mislead; with none
// shown yet, the first waits as the scan's does, so that work over within
// a second of the start shows nothing that would only flash.
void work_changed() {
    next_draw = shown != 0 ? 0 : std::max(next_draw, run_started + FIRST_DRAW);
}

}  // namespace

void watch_signals() {
    run_started = started = now_ns();
    for (const int sig : STOP_SIGNALS)
        catch_unless_ignored(sig, on_stop);
    catch_unless_ignored(REPORT_SIGNAL, on_report);
    catch_unless_ignored(SIGALRM, on_alarm);
}

void progress_start(std::uint64_t from, std::uint64_t length) {
    origin = from;
    total = length;
    started = now_ns();
    // A phase's line (the walk of the file systems) gives way at once.
    next_draw = shown != 0 ? 0 : started + FIRST_DRAW;
    decide_display();
}

progress_phase::progress_phase(std::string_view name, std::uint64_t of, const char* unit) : s_(new state) {
    const std::size_t n = std::min(name.size(), sizeof s_->name - 1);
    name.copy(s_->name, n);
    s_->name[n] = '\0';
    s_->total = of;
    s_->unit = unit;
    s_->began = now_ns();
    s_->outer = current_phase.load(std::memory_order_relaxed);
    current_phase.store(s_, std::memory_order_release);
    decide_display();
    work_changed();
}

progress_phase::~progress_phase() {
    current_phase.store(s_->outer, std::memory_order_release);
    work_changed();
    delete s_;
}

void progress_phase::step(std::uint64_t done) {
    std::uint64_t was = s_->done.load(std::memory_order_relaxed);
    while (was < done && !s_->done.compare_exchange_weak(was, done, std::memory_order_relaxed)) {
    }
    if (on_main_thread())
        checkpoint(reached);
}

void phase_add(std::uint64_t n) {
    if (progress_phase::state* ph = current_phase.load(std::memory_order_acquire))
        ph->done.fetch_add(n, std::memory_order_relaxed);
}

std::string phase_line(const phase_figures& f, std::size_t columns) {
    line l;
    compose_within(l, f, columns);
    return {l.s, l.n};
}

void checkpoint(std::uint64_t pos) {
    reached = pos;
    if ((stop_signal | report_asked) != 0) [[unlikely]]
        attend(pos);
    if (!display)
        return;
    const std::uint64_t now = now_ns();
    if (now < next_draw)
        return;
    next_draw = now + REDRAW;
    draw(pos, now);
}

void at_stop(void (*fn)()) {
    stop_hook = fn;
    // A write to a pipe whose reader has gone would otherwise end the
    // process in the kernel, before the hook could run.
    hold_sigpipe();
}

std::string progress_line(const progress_figures& f, std::size_t columns) {
    line l;
    compose_within(l, f, columns);
    return {l.s, l.n};
}

void checkpoint_here(std::uint64_t pos) {
    if (on_main_thread())
        checkpoint(pos);
}

bool on_main_thread() { return std::this_thread::get_id() == main_thread; }

bool stop_pending() { return stop_signal != 0; }

void progress_end() {
    if ((stop_signal | report_asked) != 0)
        attend(reached);
    progress_erase();
}

void progress_erase() {
    if (shown == 0)
        return;
    shown = 0;
    write_all(STDERR_FILENO, ERASE, sizeof ERASE - 1);
}

namespace {

// After a write returned EINTR or short: dies by a pending stop signal once
// at least stops_to_end of them have come, else prints a SIGUSR1 line asked
// for, unless the write cut short was itself a line.
void on_write_interrupted(std::sig_atomic_t stops_to_end) {
    if (const int sig = stop_signal; sig != 0 && stops >= stops_to_end) {
        progress_erase();
        reraise(sig);
    }
    if (report_asked != 0 && writing_line == 0) {
        report_asked = 0;
        report(reached);
    }
}

}  // namespace

void write_interrupted() { on_write_interrupted(1); }

void hits_write_interrupted() { on_write_interrupted(2); }

void end_by_sigpipe() {
    progress_erase();
    run_stop_hook();
    std::raise(SIGPIPE);
    // Held back while the display was up: delivered here, after the erase.
    if (pipe_held) {
        const sigset_t pipe = just(SIGPIPE);
        ::pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
    }
}

hold_signals::hold_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : STOP_SIGNALS)
        sigaddset(&set, sig);
    sigaddset(&set, REPORT_SIGNAL);
    sigaddset(&set, SIGALRM);
    ::pthread_sigmask(SIG_BLOCK, &set, &old);
}

hold_signals::~hold_signals() { ::pthread_sigmask(SIG_SETMASK, &old, nullptr); }
