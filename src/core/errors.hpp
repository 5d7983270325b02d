// The exception types the core throws for its own failures. The bindings turn each of
// them into its fixed Python type and text in one place (bindings/common/errors.hpp);
// everything else the core throws is a standard library exception.
#pragma once

#include <exception>

namespace brimquell {

// A state whose length differs from the length a structure expects.
class BadStateSizeException : public std::exception {
 public:
  BadStateSizeException() noexcept = default;
  // `message` must outlive the exception; the core passes string literals.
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

// A state that the roadmap does not hold.
class MissingStateRoadmapException : public std::exception {
 public:
  const char* what() const noexcept override { return "Given state is missing from the Roadmap"; }
};

// Why the Polygon constructor refuses a ring.
enum PolygonFailure : int {
  kTooFewVertices = 1,        // fewer than 3 rows
  kOrientationUndecided = 2,  // polygon_orientation gives 0
};

// A ring that the Polygon constructor refuses.
class InvalidPolygonException : public std::exception {
 public:
  explicit InvalidPolygonException(PolygonFailure failure) noexcept : failure_(failure) {}
  PolygonFailure failure() const noexcept { return failure_; }
  const char* what() const noexcept override {
    return failure_ == kTooFewVertices ? "a polygon needs at least 3 vertices"
                                       : "the orientation of the polygon cannot be decided";
  }

 private:
  PolygonFailure failure_;
};

// A search from a start state that the roadmap does not hold.
class MissingStartException : public std::exception {
 public:
  const char* what() const noexcept override {
    return "the start state is missing from the roadmap";
  }
};

// Work abandoned because its time limit passed (Deadline, planning/interruption.hpp).
// `done` counts the units of work finished by then (states built, states in the trees)
// when the work that gave up knows it, -1 otherwise.
class TimeLimitException : public std::exception {
 public:
  TimeLimitException() noexcept = default;
  long long done() const noexcept { return done_; }
  void set_done(long long done) noexcept { done_ = done; }
  const char* what() const noexcept override { return "the time limit passed"; }

 private:
  long long done_ = -1;
};

}  // namespace brimquell
