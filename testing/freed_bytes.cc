#include "testing/freed_bytes.h"

#include <malloc.h>
#include <string.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// The needles of the live FreedBytes: set before it is published, read by
// the deletes of marked threads.
constexpr std::size_t kMaxNeedles = 16;
struct Needle {
  const char* data = nullptr;
  std::size_t size = 0;
};
Needle needles[kMaxNeedles];
std::atomic<std::size_t> needle_count{0};
std::atomic<bool> active{false};
std::atomic<std::size_t> hits{0};
thread_local bool marked = false;

void look_into(const void* p, std::size_t n) noexcept {
  if (p == nullptr || !marked || !active.load(std::memory_order_acquire)) return;
  const std::size_t count = needle_count.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < count; ++i) {
    if (::memmem(p, n, needles[i].data, needles[i].size) != nullptr) {
      hits.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
}

// Blocks start zeroed: what a delete finds was written while the block was
// in use, never left from an earlier user of the same memory (another
// thread's copy, the double's own).
void* allocate(std::size_t n) noexcept {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p != nullptr) std::memset(p, 0, malloc_usable_size(p));
  return p;
}

void* allocate_or_throw(std::size_t n) {
  void* p = allocate(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void release(void* p) noexcept {
  if (p != nullptr) look_into(p, malloc_usable_size(p));
  std::free(p);
}

void release_sized(void* p, std::size_t n) noexcept {
  look_into(p, n);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return allocate_or_throw(n); }
void* operator new[](std::size_t n) { return allocate_or_throw(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t n) noexcept { release_sized(p, n); }
void operator delete[](void* p, std::size_t n) noexcept { release_sized(p, n); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

namespace quillory_testing {

FreedBytes::FreedBytes(std::vector<std::string> needles_in) : needles_(std::move(needles_in)) {
  std::size_t count = 0;
  for (const auto& n : needles_) {
    if (n.empty() || count == kMaxNeedles) continue;
    needles[count++] = Needle{n.data(), n.size()};
  }
  hits.store(0, std::memory_order_relaxed);
  needle_count.store(count, std::memory_order_release);
  active.store(true, std::memory_order_release);
}

FreedBytes::~FreedBytes() {
  active.store(false, std::memory_order_release);
  needle_count.store(0, std::memory_order_release);
}

std::size_t FreedBytes::found() const { return hits.load(std::memory_order_relaxed); }

void FreedBytes::watch_this_thread() { marked = true; }

}  // namespace quillory_testing
