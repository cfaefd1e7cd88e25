// The one place a nodehost process waits: descriptors with callbacks, timers,
// and the signals that concern a session, all in one poll(). A session owns
// one and hands it to what waits for the caller (the line, its prompts and
// pauses, the module relay), so a sweep, a notice or a signal is served
// whatever the session is waiting for, on the session's only thread.
//
// The signals it serves (kSignals) are blocked while it lives and read from
// a signalfd; SIGPIPE is ignored, so a dropped connection shows up as a
// failed write. A callback is never entered again while it runs: a wait
// inside it (a write to a slow caller) serves everything else meanwhile.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "host/unique_fd.h"

class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;
  using Id = std::uint64_t;
  // What the descriptor is waited for now (POLLIN, POLLOUT; 0: not at all).
  using Interest = std::function<short()>;
  using FdCallback = std::function<void(short revents)>;
  using Callback = std::function<void()>;

  static constexpr int kSignals[] = {SIGHUP, SIGTERM, SIGINT, SIGQUIT, SIGCHLD, SIGWINCH};

  // Throws std::system_error when the signalfd cannot be made.
  EventLoop();
  ~EventLoop();  // the signal mask is as it was before
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // fd is polled for interest() whenever the loop waits; callback gets what came.
  Id watch(int fd, Interest interest, FdCallback callback);
  Id watch(int fd, short events, FdCallback callback);
  // Once at when, or every interval (the first one interval from now).
  Id at(Clock::time_point when, Callback callback);
  Id every(Clock::duration interval, Callback callback);
  // signo must be one of kSignals.
  Id on_signal(int signo, Callback callback);
  // Moves a timer's next firing (a repeating one goes on every interval
  // from there); an unknown id is ignored.
  void reschedule(Id id, Clock::time_point when);
  // Ends a watch, timer or signal callback; an unknown id is ignored.
  void remove(Id id);

  // One wait: until something is ready or until passes (without until, until
  // something is ready), then every ready callback is run. False when poll
  // itself failed.
  bool wait(std::optional<Clock::time_point> until = std::nullopt);
  // Waits until done() holds (checked before every wait) or until passes;
  // returns done().
  bool run_until(const std::function<bool()>& done, std::optional<Clock::time_point> until = std::nullopt);
  // Runs the callbacks of signals already pending, without waiting: those
  // the last wait found, or, before any wait, any at all. One that comes
  // after a wait found none is served by the next wait.
  void take_signals();

  // For a child about to exec: every signal back to its default action
  // (SIGHUP ignored instead when ignore_hang_up), then none blocked: a
  // signal pending meanwhile never reaches one of nodehost's handlers, so
  // this serves a child that shares nodehost's memory (vfork) as well.
  // Only async-signal-safe calls.
  static void reset_signals_for_exec(bool ignore_hang_up = false);

 private:
  enum class Kind { Fd, Timer, Signal };
  struct Entry {
    Id id = 0;
    Kind kind = Kind::Fd;
    int fd = -1;  // Fd: the descriptor; Signal: the signal number
    Interest interest;
    FdCallback on_fd;
    Callback on_event;
    Clock::time_point when{};
    Clock::duration interval{};  // zero: a one-shot timer
    bool running = false;
  };

  Entry* find(Id id);
  Id add(Entry entry);
  void run_fd(Id id, short revents);
  void run_timer(Id id);
  void run_signal(int signo);
  std::optional<Clock::time_point> next_timer() const;

  UniqueFd signal_fd_;
  bool signals_maybe_pending_ = true;  // false once a wait or a read found none
  sigset_t old_mask_{};
  std::vector<Entry> entries_;
  Id next_id_ = 1;
};
