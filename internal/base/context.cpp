#include "internal/base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace kelvor {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;                                    // guarded by mu
  Error err;                                            // guarded by mu
  Error cause;                                          // guarded by mu
  std::optional<TimePoint> deadline;                    // fixed at creation
  std::map<uint64_t, std::function<void()>> callbacks;  // guarded by mu
  uint64_t nextID = 1;                                  // guarded by mu
  std::weak_ptr<State> parent;                          // fixed at creation
  // The id of this child's hook in its parent; guarded by mu. It is stored only after the
  // parent has registered the hook, and the parent may end (and run the hook, which ends this
  // child) on another thread before that, so every reader takes mu.
  uint64_t parentHook = 0;

  ~State() {
    // A child dropped without being cancelled must not leave its hook in a long-lived parent.
    // Nothing else can reach this state any more, so no lock is needed here.
    if (done || !parentHook) return;
    if (auto p = parent.lock()) {
      std::lock_guard lk(p->mu);
      p->callbacks.erase(parentHook);
    }
  }

  void finish(const Error& e, const Error& c) {
    std::map<uint64_t, std::function<void()>> run;
    uint64_t hook = 0;
    {
      std::lock_guard lk(mu);
      if (done) return;
      done = true;
      err = e;
      cause = c ? c : e;
      run.swap(callbacks);
      hook = parentHook;
    }
    cv.notify_all();
    for (auto& [id, fn] : run) fn();
    // A hook id not stored yet means the parent is ending this child right now and has
    // already taken its hooks out; there is nothing left to remove.
    if (auto p = parent.lock(); p && hook) {
      std::lock_guard lk(p->mu);
      p->callbacks.erase(hook);
    }
  }
};

namespace {

// One thread ends contexts whose deadline has passed.
class DeadlineTimer {
 public:
  static DeadlineTimer& get() {
    static DeadlineTimer* t = new DeadlineTimer();  // lives for the whole process
    return *t;
  }
  void add(Context::TimePoint when, std::weak_ptr<Context::State> s) {
    {
      std::lock_guard lk(mu_);
      queue_.emplace(when, std::move(s));
    }
    cv_.notify_one();
  }

 private:
  DeadlineTimer() {
    std::thread([this] { loop(); }).detach();
  }
  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = queue_.begin();
      if (std::chrono::steady_clock::now() < it->first) {
        cv_.wait_until(lk, it->first);
        continue;
      }
      auto weak = std::move(it->second);
      queue_.erase(it);
      lk.unlock();
      if (auto s = weak.lock()) s->finish(kDeadlineExceeded(), Error());
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Context::TimePoint, std::weak_ptr<Context::State>> queue_;
};

}  // namespace

void CancelFunc::operator()() const {
  (*this)(Error());
}

void CancelFunc::operator()(const Error& cause) const {
  if (!state_) return;
  static_cast<Context::State*>(state_.get())->finish(kCanceled(), cause);
}

bool Context::done() const {
  if (!s_) return false;
  std::lock_guard lk(s_->mu);
  return s_->done;
}

Error Context::err() const {
  if (!s_) return Error();
  std::lock_guard lk(s_->mu);
  return s_->err;
}

Error Context::cause() const {
  if (!s_) return Error();
  std::lock_guard lk(s_->mu);
  return s_->cause;
}

std::optional<Context::TimePoint> Context::deadline() const {
  return s_ ? s_->deadline : std::nullopt;
}

std::optional<std::chrono::nanoseconds> Context::remaining() const {
  auto d = deadline();
  if (!d) return std::nullopt;
  auto left = *d - std::chrono::steady_clock::now();
  return left.count() > 0 ? std::chrono::duration_cast<std::chrono::nanoseconds>(left)
                          : std::chrono::nanoseconds(0);
}

Error Context::sleep(std::chrono::nanoseconds d) const {
  auto until = std::chrono::steady_clock::now() + d;
  if (!s_) {
    std::this_thread::sleep_until(until);
    return Error();
  }
  std::unique_lock lk(s_->mu);
  s_->cv.wait_until(lk, until, [&] { return s_->done; });
  return s_->done ? s_->err : Error();
}

void Context::wait() const {
  if (!s_) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lk(s_->mu);
  s_->cv.wait(lk, [&] { return s_->done; });
}

uint64_t Context::onDone(std::function<void()> fn) const {
  if (!s_) return 0;
  {
    std::lock_guard lk(s_->mu);
    if (!s_->done) {
      uint64_t id = s_->nextID++;
      s_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::removeOnDone(uint64_t id) const {
  if (!s_ || id == 0) return;
  std::lock_guard lk(s_->mu);
  s_->callbacks.erase(id);
}

std::pair<Context, CancelFunc> Context::makeChild(const Context& parent,
                                                  std::optional<TimePoint> when) {
  auto s = std::make_shared<State>();
  if (parent.s_ && parent.s_->deadline && (!when || *parent.s_->deadline < *when)) {
    when = parent.s_->deadline;
  }
  s->deadline = when;
  if (parent.s_) {
    s->parent = parent.s_;
    std::weak_ptr<State> weak = s;
    State* ps = parent.s_.get();  // the hook only runs inside ps->finish, so ps is alive
    uint64_t hook = parent.onDone([weak, ps] {
      auto c = weak.lock();
      if (!c) return;
      Error e, cause;
      {
        std::lock_guard lk(ps->mu);
        e = ps->err;
        cause = ps->cause;
      }
      c->finish(e, cause);
    });
    std::lock_guard lk(s->mu);
    s->parentHook = hook;
  }
  if (when) {
    if (*when <= std::chrono::steady_clock::now()) {
      s->finish(kDeadlineExceeded(), Error());
    } else {
      DeadlineTimer::get().add(*when, s);
    }
  }
  return {Context(s), CancelFunc(std::static_pointer_cast<void>(s))};
}

std::pair<Context, CancelFunc> withDeadline(const Context& parent, Context::TimePoint when) {
  return Context::makeChild(parent, when);
}

std::pair<Context, CancelFunc> withCancel(const Context& parent) {
  return Context::makeChild(parent, std::nullopt);
}

std::pair<Context, CancelFunc> withTimeout(const Context& parent, std::chrono::nanoseconds d) {
  return withDeadline(parent, std::chrono::steady_clock::now() + d);
}

}  // namespace kelvor
