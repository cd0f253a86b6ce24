#pragma once
// Large blocks that a program fills once, front to back, in memory it has never touched (an
// import's list of entries, an unpacked part of a workbook). Faulting such a block in page by
// page can cost more than filling it, so where the system can back it with large pages it is
// asked to.

#include <cstddef>

namespace ledgrove::platform {

// A hint over the whole large pages inside [begin, begin + bytes), so nothing outside the block
// shares the advice. A refusal, or a system without large pages, changes only the speed.
void advise_large_pages(const void* begin, std::size_t bytes) noexcept;

}  // namespace ledgrove::platform
