#include "core/planning/interruption.hpp"

namespace brimquell {
namespace {

thread_local const std::function<void()>* current_check = nullptr;

}  // namespace

InterruptionScope::InterruptionScope(const std::function<void()>& check) noexcept
    : outer_(current_check) {
  if (check) current_check = &check;
}

InterruptionScope::~InterruptionScope() { current_check = outer_; }

void poll_interruption() {
  if (current_check != nullptr) (*current_check)();
}

}  // namespace brimquell
