/*
 * Extends a running CRC-32 over the next piece of a byte stream. crc32_update decides on each
 * call: when the processor supports it, pieces of 64 bytes or more are folded with carry-less
 * multiplication up to the last multiple of 16, and the rest goes to zlib. Both routes continue
 * from the same checksum value, so the pieces of a stream may differ in size but must come in
 * stream order.
 */
#include "crc32.hpp"

#include <cstddef>

#include <zlib.h>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
// This macro guards both the folding code and its call, so other targets build with the zlib route
// alone.
#define LEDGROVE_CRC32_FOLDING 1
#endif

namespace ledgrove::engine::export_detail {
namespace {

#if defined(LEDGROVE_CRC32_FOLDING)

// Folding needs at least one 64-byte block and works on whole 16-byte blocks.
constexpr std::size_t kFoldMinimum = 64;
constexpr std::size_t kFoldBlockMask = 15;

// Folding of the bit-reflected CRC-32 with carry-less multiplication: four 128-bit lanes are
// folded 64 bytes at a time, then into one lane, then reduced to 64 and 32 bits (Barrett).
// The constants are powers of x modulo the CRC-32 polynomial in the reflected domain. `crc` and
// the result are the raw (not inverted) register.
__attribute__((target("pclmul,sse4.1"))) std::uint32_t fold_crc32(const unsigned char* buf, std::size_t len,
                                                                   std::uint32_t crc) noexcept {
  // k1k2 carries a lane forward over 64 bytes and k3k4 over 16. The arrays are aligned to 16
  // because _mm_load_si128 requires it.
  alignas(16) static constexpr std::uint64_t k1k2[] = {0x0154442bd4, 0x01c6e41596};
  alignas(16) static constexpr std::uint64_t k3k4[] = {0x01751997d0, 0x00ccaa009e};
  alignas(16) static constexpr std::uint64_t k5k0[] = {0x0163cd6124, 0x0000000000};
  alignas(16) static constexpr std::uint64_t poly[] = {0x01db710641, 0x01f7011641};

  auto load = [](const unsigned char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
  __m128i x1 = load(buf + 0x00);
  __m128i x2 = load(buf + 0x10);
  __m128i x3 = load(buf + 0x20);
  __m128i x4 = load(buf + 0x30);
  // The register enters through the first four bytes of the data, which is how the checksum of the
  // earlier bytes is carried on.
  x1 = _mm_xor_si128(x1, _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(k1k2));
  buf += 64;
  len -= 64;

  // 1000 bytes arrive here as 992: 64 are already loaded, 14 passes take 896, and the last 32 go
  // through the single-lane loop below. zlib gets the other 8.
  while (len >= 64) {
    const __m128i x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
    const __m128i x6 = _mm_clmulepi64_si128(x2, x0, 0x00);
    const __m128i x7 = _mm_clmulepi64_si128(x3, x0, 0x00);
    const __m128i x8 = _mm_clmulepi64_si128(x4, x0, 0x00);
    x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
    x2 = _mm_clmulepi64_si128(x2, x0, 0x11);
    x3 = _mm_clmulepi64_si128(x3, x0, 0x11);
    x4 = _mm_clmulepi64_si128(x4, x0, 0x11);
    x1 = _mm_xor_si128(_mm_xor_si128(x1, x5), load(buf + 0x00));
    x2 = _mm_xor_si128(_mm_xor_si128(x2, x6), load(buf + 0x10));
    x3 = _mm_xor_si128(_mm_xor_si128(x3, x7), load(buf + 0x20));
    x4 = _mm_xor_si128(_mm_xor_si128(x4, x8), load(buf + 0x30));
    buf += 64;
    len -= 64;
  }

  // Four lanes into one.
  x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(k3k4));
  for (const __m128i next : {x2, x3, x4}) {
    const __m128i low = _mm_clmulepi64_si128(x1, x0, 0x00);
    x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
    x1 = _mm_xor_si128(_mm_xor_si128(x1, next), low);
  }
  while (len >= 16) {
    const __m128i low = _mm_clmulepi64_si128(x1, x0, 0x00);
    x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
    x1 = _mm_xor_si128(_mm_xor_si128(x1, load(buf)), low);
    buf += 16;
    len -= 16;
  }

  // 128 bits to 64.
  __m128i x2r = _mm_clmulepi64_si128(x1, x0, 0x10);
  const __m128i mask32 = _mm_setr_epi32(~0, 0, ~0, 0);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2r);
  x0 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(k5k0));
  x2r = _mm_srli_si128(x1, 4);
  x1 = _mm_and_si128(x1, mask32);
  x1 = _mm_clmulepi64_si128(x1, x0, 0x00);
  x1 = _mm_xor_si128(x1, x2r);

  // Barrett reduction to 32 bits.
  x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(poly));
  x2r = _mm_and_si128(x1, mask32);
  x2r = _mm_clmulepi64_si128(x2r, x0, 0x10);
  x2r = _mm_and_si128(x2r, mask32);
  x2r = _mm_clmulepi64_si128(x2r, x0, 0x00);
  x1 = _mm_xor_si128(x1, x2r);
  return static_cast<std::uint32_t>(_mm_extract_epi32(x1, 1));
}

// The target attribute emits these instructions whatever the build's baseline is, so the processor
// has to be asked before fold_crc32 runs. The answer is kept after the first call.
bool can_fold() noexcept {
  static const bool supported = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return supported;
}

#endif

}  // namespace

std::uint32_t crc32_update(std::uint32_t crc, std::string_view data) noexcept {
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t len = data.size();
#if defined(LEDGROVE_CRC32_FOLDING)
  if (len >= kFoldMinimum && can_fold()) {
    const std::size_t folded = len & ~kFoldBlockMask;
    // The checksum is inverted on the way in and out because the folding works on the raw
    // register.
    crc = ~fold_crc32(bytes, folded, ~crc);
    bytes += folded;
    len -= folded;
  }
#endif
  // An empty view may hold a null pointer, for which zlib answers its initial value 0 and the
  // running checksum would be lost.
  if (len == 0) return crc;
  return static_cast<std::uint32_t>(crc32_z(crc, bytes, len));
}

}  // namespace ledgrove::engine::export_detail
