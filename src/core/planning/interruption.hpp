// Cooperative interruption of long work: a check that the caller installs for the
// current thread and that long loops run now and then.
#pragma once

#include <chrono>
#include <functional>

namespace brimquell {

// Installs `check` as this thread's interruption check for the lifetime of the scope
// (an empty function installs none). Scopes nest: the innermost one wins, and leaving
// it restores the one outside. `check` must outlive the scope.
class InterruptionScope {
 public:
  explicit InterruptionScope(const std::function<void()>& check) noexcept;
  ~InterruptionScope();
  InterruptionScope(const InterruptionScope&) = delete;
  InterruptionScope& operator=(const InterruptionScope&) = delete;

 private:
  const std::function<void()>* outer_;
};

// Runs this thread's interruption check, if one is installed. The check throws to
// abandon the work, and the exception passes through unchanged.
void poll_interruption();

// A moment on the steady clock after which work gives up (an interruption check
// throws TimeLimitException, core/errors.hpp, once it has passed), or none.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  Deadline() noexcept = default;  // none: never passes
  // `seconds` from now; a positive finite number of seconds (std::invalid_argument
  // otherwise). Limits beyond what the clock holds are none.
  static Deadline after(double seconds);

  bool is_set() const noexcept { return set_; }
  bool passed(Clock::time_point now) const noexcept { return set_ && now >= at_; }
  bool passed() const noexcept { return set_ && Clock::now() >= at_; }

 private:
  bool set_ = false;
  Clock::time_point at_{};
};

}  // namespace brimquell
