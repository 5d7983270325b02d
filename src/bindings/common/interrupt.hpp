// The interruption check that the bindings hand to long-running core work: it lets
// Ctrl-C (or any exception raised by a Python signal handler) abandon the work, which
// then reaches Python as that exception, and keeps the work's time limit.
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <functional>
#include <optional>

#include "core/errors.hpp"
#include "core/planning/interruption.hpp"

namespace brimquell {

inline const std::function<void()>& python_signal_check() {
  static const std::function<void()> check = [] {
    if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
  };
  return check;
}

// The check for work that runs with the interpreter lock released. Each run reads the
// steady clock (cheap) and throws TimeLimitException once the deadline has passed; it
// takes the lock back to look for signals only when kSignalInterval has gone by since
// it last did, so that the core may poll it as often as it likes. Install
// function() with an InterruptionScope, or hand it to work as its poll; the check must
// outlive both.
class ReleasedCheck {
 public:
  explicit ReleasedCheck(Deadline deadline = {}) : deadline_(deadline), check_([this] { run(); }) {}
  ReleasedCheck(const ReleasedCheck&) = delete;
  ReleasedCheck& operator=(const ReleasedCheck&) = delete;

  const std::function<void()>& function() const noexcept { return check_; }

 private:
  static constexpr std::chrono::milliseconds kSignalInterval{5};

  void run() {
    const Deadline::Clock::time_point now = Deadline::Clock::now();
    if (deadline_.passed(now)) throw TimeLimitException();
    if (now < next_signal_check_) return;
    next_signal_check_ = now + kSignalInterval;
    pybind11::gil_scoped_acquire acquire;
    if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
  }

  Deadline deadline_;
  Deadline::Clock::time_point next_signal_check_{};  // the first run looks at once
  std::function<void()> check_;
};

// The deadline of a binding's `time_limit` argument: none for None, else a positive
// finite number of seconds from now (std::invalid_argument otherwise).
inline Deadline deadline_of(const std::optional<double>& time_limit) {
  return time_limit ? Deadline::after(*time_limit) : Deadline();
}

}  // namespace brimquell
