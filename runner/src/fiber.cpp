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
#include <sanitizer/common_interface_defs.h>
#endif

namespace runner {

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
}

Fiber::~Fiber() {
  if (!finished_ && running_) {
    // Its stack would still be in use by frames that never unwind.
    std::fputs("runner: a fiber was destroyed before it finished\n", stderr);
    std::abort();
  }
  munmap(mapping_, mapping_bytes_);
}

void Fiber::entry(unsigned high, unsigned low) {
  auto* self = reinterpret_cast<Fiber*>((static_cast<std::uintptr_t>(high) << 32) | low);
  finish_switch(nullptr, &self->scheduler_bottom_, &self->scheduler_size_);
  self->body_();
  self->finished_ = true;
  // This stack is left for good: nothing of it to keep.
  start_switch(nullptr, self->scheduler_bottom_, self->scheduler_size_);
  setcontext(&self->scheduler_);
}

void Fiber::resume() {
  if (finished_) throw std::logic_error("a finished fiber cannot be resumed");
  running_ = true;
  switch_in();
}

void Fiber::yield() { switch_out(); }

void Fiber::switch_in() {
  start_switch(&scheduler_fake_stack_, stack_, stack_bytes_);
  swapcontext(&scheduler_, &context_);
  finish_switch(scheduler_fake_stack_, nullptr, nullptr);
}

void Fiber::switch_out() {
  start_switch(&fiber_fake_stack_, scheduler_bottom_, scheduler_size_);
  swapcontext(&context_, &scheduler_);
  finish_switch(fiber_fake_stack_, &scheduler_bottom_, &scheduler_size_);
}

}  // namespace runner
