// Exception types of the nearest-neighbour index, also used by the roadmap.
#pragma once

#include <exception>

namespace brimquell {

// A state whose length differs from the length a structure expects.
class BadStateSizeException : public std::exception {
 public:
  BadStateSizeException() noexcept = default;
  // `message` must outlive the exception; the roadmap passes string literals.
  explicit BadStateSizeException(const char* message) noexcept : message_(message) {}
  const char* what() const noexcept override {
    return message_ != nullptr
               ? message_
               : "Given state does not have the same size as data structure's state.";
  }

 private:
  const char* message_ = nullptr;
};

// A query on a tree that holds no state.
class EmptyTreeException : public std::exception {
 public:
  const char* what() const noexcept override {
    return "Cannot perform this operation on an empty tree.";
  }
};

}  // namespace brimquell
