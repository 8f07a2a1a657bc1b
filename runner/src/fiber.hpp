#pragma once
// A fiber: a function run on a stack of its own that can give the thread
// back (yield) in the middle and be resumed later where it stopped, with no
// OS thread switch. One thread (the scheduler) resumes its fibers one at a
// time; a fiber yields only back to the thread that resumed it.
//
// On x86-64 a switch saves the callee-saved registers and the floating-point
// control words on the stack it leaves and loads the other stack's (no
// system call); elsewhere the switches are POSIX ucontext's. Both are
// annotated for AddressSanitizer when it is on, so that its view of the
// current stack follows every switch.
//
// The body must not throw (a throw out of it terminates the process): catch
// inside. A fiber must have finished before it is destroyed.
#include <cstddef>
#include <functional>

#if !defined(__x86_64__)
#include <ucontext.h>
#define RUNNER_FIBER_UCONTEXT 1
#endif

namespace runner {

class Fiber {
 public:
  static constexpr std::size_t kDefaultStack = std::size_t{1} << 20;

  // Does not run body yet: the first resume() does.
  explicit Fiber(std::function<void()> body, std::size_t stack_bytes = kDefaultStack);
  ~Fiber();
  Fiber(const Fiber&) = delete;
  Fiber& operator=(const Fiber&) = delete;

  // From the scheduler: runs the fiber until it yields or its body returns.
  // Precondition: !finished(), and not called from inside a fiber of its own.
  void resume();
  // From inside the fiber's body: back to the scheduler's resume().
  void yield();
  bool finished() const { return finished_; }

 private:
  friend void fiber_main(Fiber* self);
  void run_body();   // on the fiber's stack, first resume
  void switch_in();  // scheduler -> fiber
  void switch_out();  // fiber -> scheduler

  std::function<void()> body_;
  std::size_t stack_bytes_;
  void* mapping_ = nullptr;  // guard page, then the stack
  std::size_t mapping_bytes_ = 0;
  void* stack_ = nullptr;
#if defined(RUNNER_FIBER_UCONTEXT)
  static void entry(unsigned high, unsigned low);
  ucontext_t context_{};
  ucontext_t scheduler_{};
#else
  void* fiber_sp_ = nullptr;      // the fiber's saved stack pointer while it does not run
  void* scheduler_sp_ = nullptr;  // the scheduler's while the fiber runs
#endif
  bool finished_ = false;
  bool running_ = false;
  // AddressSanitizer's bookkeeping of the two stacks.
  void* scheduler_fake_stack_ = nullptr;
  void* fiber_fake_stack_ = nullptr;
  const void* scheduler_bottom_ = nullptr;
  std::size_t scheduler_size_ = 0;
};

}  // namespace runner
