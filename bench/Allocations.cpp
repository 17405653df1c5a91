// Counts every allocation of the program it is linked into, through the
// replaceable global operator new; kept in a file of its own so that no call
// site sees the replacement's malloc beside its own delete.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace vpbc::bench {
namespace {
std::atomic<std::uint64_t> allocations{0};
}  // namespace

std::uint64_t AllocationCount() { return allocations.load(std::memory_order_relaxed); }

}  // namespace vpbc::bench

void* operator new(std::size_t size) {
  vpbc::bench::allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
