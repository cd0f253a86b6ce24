/*
 * Parses the head of an HTTP/1.1 request and decides whether the request may go on to routing.
 * parse_request_head turns raw bytes into a RequestHead with lower-case, unique header names, and
 * check_local_api_request depends on both when it looks headers up. That guard yields the caller
 * together with the body length, or the first refusal it meets. Bad input is answered with a
 * refusal value rather than an exception.
 */
#include "ledgrove/local_api/request_head.hpp"

#include <array>
#include <limits>

#include "ledgrove/contracts/utf8.hpp"

namespace ledgrove::desktop::local_api {
namespace {

// Indexed by byte value. Entries from 0x80 up stay false, so a non-ASCII header name is not a
// token.
constexpr std::array<bool, 256> kTokenTable = [] {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[static_cast<std::size_t>(c)] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[static_cast<std::size_t>(c)] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[static_cast<std::size_t>(c)] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

// The Unicode White_Space property.
constexpr bool is_white_space(char32_t cp) noexcept {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// `text` is valid UTF-8.
std::string_view trim_white_space(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t cp = 0;
    const std::size_t length = contracts::decode_utf8(text, begin, cp);
    if (length == 0 || !is_white_space(cp)) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Walks back over continuation bytes to the start of the last character. For a trailing
    // U+00A0, stored as C2 A0, `lead` moves from A0 to C2, the pair decodes as white space and
    // `end` drops by two.
    std::size_t lead = end - 1;
    while (lead > begin && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80) --lead;
    char32_t cp = 0;
    if (contracts::decode_utf8(text, lead, cp) == 0 || !is_white_space(cp)) break;
    end = lead;
  }
  return text.substr(begin, end - begin);
}

// The next piece up to a CR LF (or the rest); advances `rest` past the separator.
std::string_view next_line(std::string_view& rest, bool& more) noexcept {
  // Only the CR LF pair separates lines. Without one, the remainder is the last line and `more`
  // turns false, which ends the caller's loop.
  const std::size_t at = rest.find("\r\n");
  if (at == std::string_view::npos) {
    more = false;
    return rest;
  }
  const std::string_view line = rest.substr(0, at);
  rest.remove_prefix(at + 2);
  return line;
}

}  // namespace

// Empty input passes, so callers that need a name test for emptiness themselves.
bool is_http_token(std::string_view bytes) noexcept {
  for (const char c : bytes) {
    if (!kTokenTable[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

std::variant<RequestHead, HeadRefusal> parse_request_head(std::string_view head) {
  // Checking the whole head once gives trim_white_space the valid UTF-8 it requires.
  if (!contracts::is_valid_utf8(head)) return HeadRefusal::Malformed;
  std::string_view rest = head;
  bool more = true;
  const std::string_view request_line = next_line(rest, more);
  if (request_line.size() > kMaxRequestLine) return HeadRefusal::TooLarge;

  const std::size_t first = request_line.find(' ');
  if (first == std::string_view::npos) return HeadRefusal::Malformed;
  const std::size_t second = request_line.find(' ', first + 1);
  // Exactly two blanks are allowed. In "GET /v1/runs HTTP/1.1" they sit at 3 and 12, so the target
  // starts at 4 and is 12 - 3 - 1 = 8 bytes long.
  if (second == std::string_view::npos || request_line.find(' ', second + 1) != std::string_view::npos) {
    return HeadRefusal::Malformed;
  }
  const std::string_view method = request_line.substr(0, first);
  const std::string_view target = request_line.substr(first + 1, second - first - 1);
  const std::string_view version = request_line.substr(second + 1);
  if (method.empty() || target.empty() || target.front() != '/' || version != "HTTP/1.1") {
    return HeadRefusal::Malformed;
  }

  RequestHead parsed{.method = std::string(method), .target = std::string(target), .headers = {}};
  while (more) {
    const std::string_view line = next_line(rest, more);
    // The head must come without its closing blank line: a trailing CR LF would leave an empty
    // last line here.
    if (line.empty()) return HeadRefusal::Malformed;
    if (parsed.headers.size() == kMaxHeaderLines) return HeadRefusal::TooLarge;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return HeadRefusal::Malformed;
    const std::string_view name = line.substr(0, colon);
    if (name.empty() || !is_http_token(name)) return HeadRefusal::Malformed;
    std::string lowered(name);
    for (char& c : lowered) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    const std::string_view value = trim_white_space(line.substr(colon + 1));
    // Names are already lowered, so "Host" and "HOST" collide and the whole head is refused
    // instead of one value being picked.
    if (!parsed.headers.emplace(std::move(lowered), std::string(value)).second) return HeadRefusal::Malformed;
  }
  return parsed;
}

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) noexcept {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so `value` cannot wrap. At 1844674407370955161 a next digit of 5
    // still fits and gives the 64-bit maximum; with 6 the bound falls to 1844674407370955160 and
    // the text is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// A missing or unreadable length falls back to kDrainWithoutLength; a declared one is capped at
// kDrainCap.
std::uint64_t drain_length_after_reject(const RequestHead& head) noexcept {
  const std::string* length = head.header("content-length");
  if (!length) return kDrainWithoutLength;
  const auto declared = parse_unsigned_decimal(*length);
  if (!declared) return kDrainWithoutLength;
  return *declared < kDrainCap ? *declared : kDrainCap;
}

// The order of checks decides which code a client sees: a wrong host answers 403 even when the
// token is missing too.
std::variant<GuardPass, Refusal> check_local_api_request(const RequestHead& head, std::uint16_t port,
                                                         ApiTokenRegistry& registry) {
  constexpr Refusal kMalformed{"MALFORMED_REQUEST", 400};
  constexpr Refusal kUnauthenticated{"UNAUTHENTICATED", 401};
  const bool is_get = head.method == "GET";
  const bool is_post = head.method == "POST";
  if (!is_get && !is_post) return Refusal{"METHOD_NOT_ALLOWED", 405};

  const std::string* host = head.header("host");
  if (!host) return kMalformed;
  if (*host != "127.0.0.1:" + std::to_string(port)) return Refusal{"HOST_NOT_ALLOWED", 403};
  if (head.header("origin")) return Refusal{"ORIGIN_NOT_ALLOWED", 403};
  // The body length is taken from Content-Length alone, so a request that frames its body another
  // way is refused.
  if (head.header("transfer-encoding")) return kMalformed;
  if (head.header("expect")) return kMalformed;

  std::uint64_t body_length = 0;
  const std::string* content_length = head.header("content-length");
  if (is_post) {
    if (!content_length) return kMalformed;
    const auto declared = parse_unsigned_decimal(*content_length);
    if (!declared) return kMalformed;
    if (*declared > kMaxPostBody) return Refusal{"REQUEST_TOO_LARGE", 413};
    body_length = *declared;
  } else if (content_length && *content_length != "0") {
    // A GET may carry only the exact text "0"; "00" and "+0" are refused although
    // parse_unsigned_decimal reads both as zero.
    return kMalformed;
  }

  const std::string* authorization = head.header("authorization");
  if (!authorization) return kUnauthenticated;
  constexpr std::string_view kScheme = "Bearer ";
  if (!authorization->starts_with(kScheme)) return kUnauthenticated;
  const std::string_view token = std::string_view(*authorization).substr(kScheme.size());
  if (token.empty()) return kUnauthenticated;
  // White space anywhere in the token is refused, so "Bearer " followed by a second blank fails.
  // Each token failure gives the same refusal, which does not tell a malformed token from an
  // unknown one.
  for (std::size_t at = 0; at < token.size();) {
    char32_t cp = 0;
    const std::size_t length = contracts::decode_utf8(token, at, cp);
    if (length == 0 || is_white_space(cp)) return kUnauthenticated;
    at += length;
  }
  auto caller = find_api_token(registry, token);
  if (!caller) return kUnauthenticated;
  return GuardPass{.caller = std::move(*caller), .body_length = body_length};
}

}  // namespace ledgrove::desktop::local_api
