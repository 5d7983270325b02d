// Cooperative interruption of long work: a check that the caller installs for the
// current thread and that long loops run now and then.
#pragma once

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

}  // namespace brimquell
