/*
 * Hints to the Linux kernel that a memory range may use huge pages; without MADV_HUGEPAGE it does
 * nothing.
 */
#include "ledgrove/platform/large_pages.hpp"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace ledgrove::platform {

void advise_large_pages([[maybe_unused]] const void* begin, [[maybe_unused]] std::size_t bytes) noexcept {
#if defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kLargePage = std::uintptr_t{2} << 20;  // x86-64 and arm64 with 4 KiB pages
  const auto start = reinterpret_cast<std::uintptr_t>(begin);
  std::uintptr_t end = 0;
  if (__builtin_add_overflow(start, bytes, &end)) return;
  // Both ends round inwards, so memory outside the range is never advised: 0x300000 to 0x900000
  // becomes 0x400000 to 0x800000.
  const std::uintptr_t first = (start + kLargePage - 1) & ~(kLargePage - 1);
  const std::uintptr_t last = end & ~(kLargePage - 1);
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#endif
}

}  // namespace ledgrove::platform
