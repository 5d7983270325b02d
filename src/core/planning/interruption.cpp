/*
 * Keeps a per-thread pointer to the caller's check, which scopes swap in and restore and
 * poll_interruption calls, and turns a time limit into a point on the clock.
 */
#include "core/planning/interruption.hpp"

#include <cmath>
#include <stdexcept>

namespace brimquell {
namespace {

thread_local const std::function<void()>* current_check = nullptr;

}  // namespace

InterruptionScope::InterruptionScope(const std::function<void()>& check) noexcept
    : outer_(current_check) {
  // An empty check leaves the outer one active.
  if (check) current_check = &check;
}

InterruptionScope::~InterruptionScope() { current_check = outer_; }

void poll_interruption() {
  if (current_check != nullptr) (*current_check)();
}

Deadline Deadline::after(double seconds) {
  if (!(std::isfinite(seconds) && seconds > 0.0))
    throw std::invalid_argument("a time limit must be a positive finite number of seconds");
  Deadline d;
  const Clock::time_point now = Clock::now();
  // Seconds past what the clock can hold from now mean no limit at all.
  const std::chrono::duration<double> span(seconds);
  const std::chrono::duration<double> room = Clock::time_point::max() - now;
  // Compared in floating point before the cast, because converting an oversized span to the
  // clock's integer ticks would overflow.
  if (span >= room) return d;
  d.set_ = true;
  d.at_ = now + std::chrono::duration_cast<Clock::duration>(span);
  return d;
}

}  // namespace brimquell
