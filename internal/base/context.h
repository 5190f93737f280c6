// Context: cancellation, a deadline and a cause carried through every long operation.
// A Context is a cheap handle; copies share one state. The default Context never ends.
// Children end when their parent ends. Every wait in the program is a wait on a Context.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "internal/base/error.h"

namespace kelvor {

class Context;

// Ends a context. Calling it again, or after the context ended otherwise, does nothing.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;
  // Ends the context with kCanceled as its error and `cause` as its cause.
  void operator()(const Error& cause) const;
  explicit operator bool() const { return state_ != nullptr; }

 private:
  friend class Context;
  explicit CancelFunc(std::shared_ptr<void> s) : state_(std::move(s)) {}
  std::shared_ptr<void> state_;
};

class Context {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  Context() = default;  // the background context
  static Context background() { return Context(); }

  bool done() const;
  // kCanceled() or kDeadlineExceeded() once ended; empty before.
  Error err() const;
  // The cause given to cancel, else err().
  Error cause() const;
  std::optional<TimePoint> deadline() const;
  // Time left until the deadline (nullopt when there is none; zero when passed).
  std::optional<std::chrono::nanoseconds> remaining() const;

  // Waits up to d. Returns err() when the context ended first, else an empty Error.
  Error sleep(std::chrono::nanoseconds d) const;
  // Waits until the context ends (forever for the background context).
  void wait() const;

  // Runs fn once when the context ends, on the thread that ends it (at once on this thread
  // when it has already ended). fn must not block. Returns an id for removeOnDone; 0 when fn
  // already ran or the context can never end.
  uint64_t onDone(std::function<void()> fn) const;
  void removeOnDone(uint64_t id) const;

  friend std::pair<Context, CancelFunc> withCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> withDeadline(const Context& parent, TimePoint when);

  struct State;

 private:
  static std::pair<Context, CancelFunc> makeChild(const Context& parent,
                                                  std::optional<TimePoint> when);
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

std::pair<Context, CancelFunc> withCancel(const Context& parent);
std::pair<Context, CancelFunc> withDeadline(const Context& parent, Context::TimePoint when);
std::pair<Context, CancelFunc> withTimeout(const Context& parent, std::chrono::nanoseconds d);

}  // namespace kelvor
