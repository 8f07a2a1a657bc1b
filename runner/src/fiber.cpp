#include "runner/src/fiber.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#define RUNNER_ASAN_FIBERS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RUNNER_ASAN_FIBERS 1
#endif
#endif

#if defined(RUNNER_ASAN_FIBERS)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

#if !defined(RUNNER_FIBER_UCONTEXT)
// runner_fiber_switch(save, to): pushes the callee-saved registers and the
// MXCSR / x87 control words, stores the stack pointer in *save, loads `to`
// and pops the same from there. runner_fiber_start is where a new fiber's
// first switch "returns" to: it calls runner::fiber_main(r12).
extern "C" void runner_fiber_switch(void** save, void* to);
extern "C" void runner_fiber_start();
extern "C" __attribute__((visibility("hidden"))) void runner_fiber_main_c(void* fiber);

asm(R"(
  .text
  .p2align 4
  .globl runner_fiber_switch
  .hidden runner_fiber_switch
  .type runner_fiber_switch, @function
runner_fiber_switch:
  pushq %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  subq $8, %rsp
  stmxcsr (%rsp)
  fnstcw 4(%rsp)
  movq %rsp, (%rdi)
  movq %rsi, %rsp
  ldmxcsr (%rsp)
  fldcw 4(%rsp)
  addq $8, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  ret
  .size runner_fiber_switch, .-runner_fiber_switch

  .p2align 4
  .globl runner_fiber_start
  .hidden runner_fiber_start
  .type runner_fiber_start, @function
runner_fiber_start:
  movq %r12, %rdi
  call runner_fiber_main_c
  ud2
  .size runner_fiber_start, .-runner_fiber_start
)");
#endif

namespace runner {

void fiber_main(Fiber* self) { self->run_body(); }

namespace {

void start_switch(void** fake_stack_save, const void* bottom, std::size_t size) {
#if defined(RUNNER_ASAN_FIBERS)
  __sanitizer_start_switch_fiber(fake_stack_save, bottom, size);
#else
  (void)fake_stack_save;
  (void)bottom;
  (void)size;
#endif
}

void finish_switch(void* fake_stack_save, const void** old_bottom, std::size_t* old_size) {
#if defined(RUNNER_ASAN_FIBERS)
  __sanitizer_finish_switch_fiber(fake_stack_save, old_bottom, old_size);
#else
  (void)fake_stack_save;
  (void)old_bottom;
  (void)old_size;
#endif
}

// A fiber's frames that never returned (it leaves its stack for good once its body is done) keep
// their redzones poisoned; a later mapping at the same address would inherit them. Every stack is
// therefore made clean when it is mapped and again before it is unmapped.
void unpoison_stack(void* bottom, std::size_t size) {
#if defined(RUNNER_ASAN_FIBERS)
  __asan_unpoison_memory_region(bottom, size);
#else
  (void)bottom;
  (void)size;
#endif
}

std::size_t page_size() {
  const long p = sysconf(_SC_PAGESIZE);
  return p > 0 ? static_cast<std::size_t>(p) : 4096;
}

}  // namespace

Fiber::Fiber(std::function<void()> body, std::size_t stack_bytes) : body_(std::move(body)) {
  const std::size_t page = page_size();
  stack_bytes_ = (std::max(stack_bytes, 16 * page) + page - 1) / page * page;
  mapping_bytes_ = stack_bytes_ + page;
  // Reserved, not touched: only the pages the fiber uses become resident.
  mapping_ = mmap(nullptr, mapping_bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapping_ == MAP_FAILED) throw std::bad_alloc();
  // The lowest page stays unmapped for access: an overflow faults instead of writing past the stack.
  mprotect(mapping_, page, PROT_NONE);
  stack_ = static_cast<char*>(mapping_) + page;
  unpoison_stack(stack_, stack_bytes_);
#if defined(RUNNER_FIBER_UCONTEXT)
  if (getcontext(&context_) != 0) {
    munmap(mapping_, mapping_bytes_);
    throw std::runtime_error("getcontext failed");
  }
  context_.uc_stack.ss_sp = stack_;
  context_.uc_stack.ss_size = stack_bytes_;
  context_.uc_link = nullptr;
  const auto self = reinterpret_cast<std::uintptr_t>(this);
  makecontext(&context_, reinterpret_cast<void (*)()>(&Fiber::entry), 2, static_cast<unsigned>(self >> 32),
              static_cast<unsigned>(self & 0xFFFFFFFFu));
#else
  // The frame runner_fiber_switch pops: control words, r15, r14, r13, r12 (this fiber), rbx, rbp,
  // then the return address, runner_fiber_start, which starts with a 16-byte aligned stack.
  auto top = (reinterpret_cast<std::uintptr_t>(stack_) + stack_bytes_) & ~std::uintptr_t{15};
  auto* frame = reinterpret_cast<std::uint64_t*>(top - 80);
  std::uint32_t mxcsr = 0;
  std::uint16_t fpucw = 0;
  asm volatile("stmxcsr %0" : "=m"(mxcsr));
  asm volatile("fnstcw %0" : "=m"(fpucw));
  frame[0] = static_cast<std::uint64_t>(mxcsr) | (static_cast<std::uint64_t>(fpucw) << 32);
  for (int i = 1; i <= 6; ++i) frame[i] = 0;
  frame[4] = reinterpret_cast<std::uint64_t>(this);
  frame[7] = reinterpret_cast<std::uint64_t>(&runner_fiber_start);
  frame[8] = 0;
  frame[9] = 0;
  fiber_sp_ = frame;
#endif
}

Fiber::~Fiber() {
  if (!finished_ && running_) {
    // Its stack would still be in use by frames that never unwind.
    std::fputs("runner: a fiber was destroyed before it finished\n", stderr);
    std::abort();
  }
  unpoison_stack(stack_, stack_bytes_);
  munmap(mapping_, mapping_bytes_);
}

void Fiber::run_body() {
  finish_switch(nullptr, &scheduler_bottom_, &scheduler_size_);
  body_();
  finished_ = true;
  // This stack is left for good: nothing of it to keep.
  start_switch(nullptr, scheduler_bottom_, scheduler_size_);
#if defined(RUNNER_FIBER_UCONTEXT)
  setcontext(&scheduler_);
#else
  void* unused = nullptr;
  runner_fiber_switch(&unused, scheduler_sp_);
#endif
  std::abort();  // never resumed again
}

#if defined(RUNNER_FIBER_UCONTEXT)
void Fiber::entry(unsigned high, unsigned low) {
  fiber_main(reinterpret_cast<Fiber*>((static_cast<std::uintptr_t>(high) << 32) | low));
}
#endif

void Fiber::resume() {
  if (finished_) throw std::logic_error("a finished fiber cannot be resumed");
  running_ = true;
  switch_in();
}

void Fiber::yield() { switch_out(); }

void Fiber::switch_in() {
  start_switch(&scheduler_fake_stack_, stack_, stack_bytes_);
#if defined(RUNNER_FIBER_UCONTEXT)
  swapcontext(&scheduler_, &context_);
#else
  runner_fiber_switch(&scheduler_sp_, fiber_sp_);
#endif
  finish_switch(scheduler_fake_stack_, nullptr, nullptr);
}

void Fiber::switch_out() {
  start_switch(&fiber_fake_stack_, scheduler_bottom_, scheduler_size_);
#if defined(RUNNER_FIBER_UCONTEXT)
  swapcontext(&context_, &scheduler_);
#else
  runner_fiber_switch(&fiber_sp_, scheduler_sp_);
#endif
  finish_switch(fiber_fake_stack_, &scheduler_bottom_, &scheduler_size_);
}

}  // namespace runner

#if !defined(RUNNER_FIBER_UCONTEXT)
extern "C" __attribute__((visibility("hidden"))) void runner_fiber_main_c(void* fiber) {
  try {
    runner::fiber_main(static_cast<runner::Fiber*>(fiber));
  } catch (...) {
    std::fputs("runner: an exception left a fiber's body\n", stderr);
    std::abort();
  }
}
#endif
