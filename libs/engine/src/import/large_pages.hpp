#pragma once
// Large lists and buffers of one import are written once, front to back, into memory the
// process has never touched. Faulting that in page by page costs more than building what goes
// into it, so where the system can back such a block with large pages it is asked to.

#include <cstddef>

namespace ledgrove::engine {

// A hint over the whole large pages inside [begin, begin + bytes), so nothing outside the block
// shares the advice. A refusal, or a system without large pages, changes only the speed.
void advise_large_pages(const void* begin, std::size_t bytes) noexcept;

}  // namespace ledgrove::engine
