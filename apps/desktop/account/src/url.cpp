// A state machine after the WHATWG basic URL parser, restricted to the special schemes other than
// "file". Input is walked byte by byte: every byte at or above 0x80 belongs to a multi-byte UTF-8
// sequence, and every percent-encode set holds all of them, so encoding bytes one at a time gives
// the same text as encoding the code point.

#include "ledgrove/account/url.hpp"

#include <array>
#include <cstddef>
#include <string>

#include "ledgrove/contracts/utf8.hpp"

namespace ledgrove::desktop::account {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";
// Negative, so it differs from every input byte: the readers cast to unsigned char first, which
// gives 0 to 255, and a zero byte is not taken for the end.
constexpr int kEnd = -1;  // the end-of-input code point

bool is_c0_control_or_space(unsigned char c) { return c <= 0x20; }
bool is_tab_or_newline(unsigned char c) { return c == '\t' || c == '\n' || c == '\r'; }
bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The caller must have checked is_hex: there is no failure value, and whatever is not a digit or a
// to f is treated as A to F.
int hex_value(int c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The percent-encode sets, each a superset of the previous one in this order.
enum class EncodeSet : std::uint8_t { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

// '%' is in none of the sets, so an escape already in the input, such as "%20", passes through
// unchanged and is not encoded a second time. The switch only has to sort 0x20 to 0x7E.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::C0: return false;
    case EncodeSet::Fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery: return in_set(c, EncodeSet::Query) || c == '\'';
    case EncodeSet::Path: return in_set(c, EncodeSet::Query) || c == '?' || c == '`' || c == '{' || c == '}';
    case EncodeSet::Userinfo:
      return in_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  return true;
}

void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
  if (in_set(c, set)) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0x0F];
  } else {
    out += static_cast<char>(c);
  }
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A '%' without two hex digits after it is copied as it stands: "%4" and "%zz" stay, "%41"
    // gives "A". The result is not scanned again, so "%2541" becomes "%41" and not "A".
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}
bool is_single_dot(std::string_view s) { return s == "." || equals_ignore_case(s, "%2e"); }
// The escaped spellings must count as dots, because path segments keep their escapes and arrive
// here undecoded.
bool is_double_dot(std::string_view s) {
  return s == ".." || equals_ignore_case(s, ".%2e") || equals_ignore_case(s, "%2e.") ||
         equals_ignore_case(s, "%2e%2e");
}

// --- hosts -------------------------------------------------------------------------------------

// The IPv4 number parser: failure as nothing; values above 2^32 are kept as "too big" (2^32 + 1).
constexpr std::uint64_t kTooBig = (std::uint64_t{1} << 32) + 1;
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  int radix = 10;
  // The prefix picks the radix: "0x1F" is 31, "017" is octal and gives 15, and "08" fails because
  // 8 is no octal digit. A lone "0" stays decimal.
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    radix = 16;
    input.remove_prefix(2);
  } else if (input.size() >= 2 && input[0] == '0') {
    radix = 8;
    input.remove_prefix(1);
  }
  // Only "0x" can be left empty by its prefix, and it counts as zero.
  if (input.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : input) {
    int digit = -1;
    if (radix == 16 && is_hex(c)) digit = hex_value(c);
    else if (radix == 10 && is_digit(c)) digit = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
    if (digit < 0) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    // Clamping in each round keeps the next product far below 64 bits, so a long run of digits
    // cannot wrap around to a small number that would pass the range checks.
    if (value > kTooBig) value = kTooBig;
  }
  return value;
}

// The result is never empty, which lets callers use back() unchecked: "" gives one empty part and
// "a." gives "a" and "". The parts are views into the text, which must outlive them.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

// Decides whether a host is read as an IPv4 address or as a name. One trailing dot is ignored, so
// "1.2.3.4." still counts as a number.
bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift > 0) out += '.';
  }
  return out;
}

// Takes the text between the brackets and returns the shortened lower-case form with the brackets
// put back.
std::optional<std::string> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  int piece_index = 0;
  // The index of the first piece after "::", or -1 while none was seen. The "::" itself uses up
  // one piece, so it stands for at least one zero piece, and a second one is refused.
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int { return i < input.size() ? static_cast<unsigned char>(input[i]) : kEnd; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece_index;
  }
  while (at(p) != kEnd) {
    if (piece_index == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece_index;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hex were the start of a dotted IPv4 tail, so go back and read them
      // as decimal.
      p -= static_cast<std::size_t>(length);
      // The tail fills two pieces, so it can start at index 6 at the latest.
      if (piece_index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != kEnd) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) ++p;
          else return std::nullopt;
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (is_digit(at(p))) {
          int number = at(p) - '0';
          // A digit after a value of 0 is a leading zero: "0" is accepted, "01" is refused.
          if (ipv4_piece == -1) ipv4_piece = number;
          else if (ipv4_piece == 0) return std::nullopt;
          else ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two decimal numbers share one piece: 192 and then 168 give 192 * 256 + 168, which is
        // 0xC0A8.
        address[static_cast<std::size_t>(piece_index)] =
            static_cast<std::uint16_t>(address[static_cast<std::size_t>(piece_index)] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (at(p) == kEnd) return std::nullopt;
    } else if (at(p) != kEnd) {
      return std::nullopt;
    }
    address[static_cast<std::size_t>(piece_index)] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress != -1) {
    // Moves the pieces read after "::" to the end. For "1::2", compress is 2 and piece_index is 3,
    // so one swap exchanges address[2] with address[7] and leaves zeros between the 1 and the 2.
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[static_cast<std::size_t>(piece_index)],
                address[static_cast<std::size_t>(compress + swaps - 1)]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return std::nullopt;
  }
  // Serialize: the first longest run of two or more zero pieces becomes "::".
  int best_start = -1, best_length = 1;
  for (int i = 0; i < 8;) {
    if (address[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[static_cast<std::size_t>(j)] == 0) ++j;
    // The strict comparison keeps the earlier of two equal runs: 1:0:0:2:0:0:3:4 is written
    // 1::2:0:0:3:4.
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[static_cast<std::size_t>(i)] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      // After the first piece, the piece before has already written one ':', so a second one
      // completes the "::".
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    static constexpr char kLowerHex[] = "0123456789abcdef";
    std::uint16_t piece = address[static_cast<std::size_t>(i)];
    std::string digits;
    do {
      digits.insert(digits.begin(), kLowerHex[piece & 0xF]);
      piece = static_cast<std::uint16_t>(piece >> 4);
    } while (piece != 0);
    out += digits;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

bool is_forbidden_domain_byte(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|': case '%':
    case 0x7F:
      return true;
    default:
      return c < 0x20;
  }
}

// The bracket test runs before decoding, so "%5B" cannot open an IPv6 address. The other checks
// run on the decoded, lower-cased text: "ex%41mple" becomes "example", while "a%2Fb" is refused
// because of the '/' it hides.
std::optional<std::string> parse_host(std::string_view input) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  std::string domain = percent_decode(input);
  if (domain.empty()) return std::nullopt;
  for (char& c : domain) {
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) return std::nullopt;  // needs IDNA: refused
    if (is_forbidden_domain_byte(byte)) return std::nullopt;
    c = lower(c);
  }
  for (std::string_view label : split_dots(domain))
    if (label.starts_with("xn--")) return std::nullopt;  // Punycode labels need IDNA checks: refused
  if (ends_in_number(domain)) return parse_ipv4(domain);
  return domain;
}

// The port table doubles as the list of accepted schemes: a scheme added to default_port is also
// accepted by the parser.
bool is_special(std::string_view scheme) { return default_port(scheme).has_value(); }

// --- the parser --------------------------------------------------------------------------------

enum class State : std::uint8_t {
  SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, Relative, RelativeSlash,
  SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host, Port, PathStart, Path,
  Query, Fragment,
};

// Expects input already trimmed and cleaned by parse_url, and returns nothing on the first
// failure. A state that wants the next one to read the same byte steps the pointer back, and the
// loop's increment undoes that. At position 0 the step wraps to the largest size_t and the
// increment wraps it to 0 again, so the pointer must stay unsigned.
std::optional<Url> run_parser(std::string_view input, const Url* base) {
  Url url;
  State state = State::SchemeStart;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  const std::size_t n = input.size();
  auto c_at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(input[i]) : kEnd; };
  auto remaining_starts = [&](std::size_t i, char ch) { return i + 1 < n && input[i + 1] == ch; };
  auto is_slash = [](int c) { return c == '/' || c == '\\'; };  // every scheme here is special

  for (std::size_t pointer = 0;; ++pointer) {
    const int c = c_at(pointer);
    switch (state) {
      case State::SchemeStart:
        if (is_alpha(c)) {
          buffer += lower(static_cast<char>(c));
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          --pointer;
        }
        break;
      case State::Scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer += lower(static_cast<char>(c));
        } else if (c == ':') {
          if (!is_special(buffer)) return std::nullopt;  // non-special and file schemes: refused
          url.scheme = buffer;
          buffer.clear();
          // With an https base, "https:page" is a path relative to that base; without one, "page"
          // is read as the host.
          if (base != nullptr && base->scheme == url.scheme) state = State::SpecialRelativeOrAuthority;
          else state = State::SpecialAuthoritySlashes;
        } else {
          // What looked like a scheme was none, as in "docs/a", so everything is read again from
          // the first byte as a relative reference.
          buffer.clear();
          state = State::NoScheme;
          pointer = static_cast<std::size_t>(-1);
        }
        break;
      case State::NoScheme:
        if (base == nullptr) return std::nullopt;
        state = State::Relative;
        --pointer;
        break;
      case State::SpecialRelativeOrAuthority:
        if (c == '/' && remaining_starts(pointer, '/')) {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++pointer;
        } else {
          state = State::Relative;
          --pointer;
        }
        break;
      case State::Relative:
        url.scheme = base->scheme;
        if (is_slash(c)) {
          state = State::RelativeSlash;
        } else {
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          url.path = base->path;
          url.query = base->query;
          // An empty reference keeps the base's path and query, '?' replaces the query, and '#'
          // keeps both. Anything else drops the query and the last segment: "b" against "/x/a?q"
          // gives "/x/b". The base's fragment is not taken over in any case.
          if (c == '?') {
            url.query = std::string();
            state = State::Query;
          } else if (c == '#') {
            url.fragment = std::string();
            state = State::Fragment;
          } else if (c != kEnd) {
            url.query.reset();
            if (!url.path.empty()) url.path.pop_back();
            state = State::Path;
            --pointer;
          }
        }
        break;
      case State::RelativeSlash:
        // A second slash starts a new authority, so nothing but the scheme comes from the base. A
        // single slash keeps the base's authority and begins an empty path.
        if (is_slash(c)) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else {
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          state = State::Path;
          --pointer;
        }
        break;
      case State::SpecialAuthoritySlashes:
        if (c == '/' && remaining_starts(pointer, '/')) {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++pointer;
        } else {
          state = State::SpecialAuthorityIgnoreSlashes;
          --pointer;
        }
        break;
      case State::SpecialAuthorityIgnoreSlashes:
        if (!is_slash(c)) {
          state = State::Authority;
          --pointer;
        }
        break;
      case State::Authority:
        if (c == '@') {
          // Only the last '@' ends the user info. An earlier one belongs to it and is put back
          // escaped: "a@b@host" gives the username "a%40b".
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char b : buffer) {
            // The first ':' separates name and password; later ones are part of the password and
            // get encoded, so "u:p:q@" gives the password "p%3Aq".
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password : url.username, static_cast<unsigned char>(b),
                           EncodeSet::Userinfo);
          }
          buffer.clear();
        } else if (c == kEnd || is_slash(c) || c == '?' || c == '#') {
          if (at_sign_seen && buffer.empty()) return std::nullopt;
          // The buffer holds host and port, not user info. Going back by its length, plus one for
          // the loop's increment, lets the Host state read it from its first byte.
          pointer -= buffer.size() + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;
      case State::Host:
        // Inside brackets a ':' belongs to the IPv6 address and does not start a port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::nullopt;
          auto host = parse_host(buffer);
          if (!host) return std::nullopt;
          url.host = std::move(*host);
          buffer.clear();
          state = State::Port;
        } else if (c == kEnd || is_slash(c) || c == '?' || c == '#') {
          --pointer;
          if (buffer.empty()) return std::nullopt;
          auto host = parse_host(buffer);
          if (!host) return std::nullopt;
          url.host = std::move(*host);
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;
      case State::Port:
        if (is_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (c == kEnd || is_slash(c) || c == '?' || c == '#') {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              // Tested after each digit, so a long number is refused before the 32-bit value can
              // wrap.
              if (port > 65535) return std::nullopt;
            }
            if (port == *default_port(url.scheme)) url.port.reset();
            else url.port = static_cast<std::uint16_t>(port);
            buffer.clear();
          }
          state = State::PathStart;
          --pointer;
        } else {
          return std::nullopt;
        }
        break;
      case State::PathStart:
        state = State::Path;
        if (!is_slash(c)) --pointer;
        break;
      case State::Path:
        if (c == kEnd || is_slash(c) || c == '?' || c == '#') {
          // ".." removes the previous segment and does nothing on an empty path, so it cannot
          // climb above the root. At the end of the path an empty segment is added to keep the
          // trailing slash: "/a/b/.." gives "/a/".
          if (is_double_dot(buffer)) {
            if (!url.path.empty()) url.path.pop_back();
            if (!is_slash(c)) url.path.emplace_back();
          } else if (is_single_dot(buffer) && !is_slash(c)) {
            url.path.emplace_back();
          } else if (!is_single_dot(buffer)) {
            url.path.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url.query = std::string();
            state = State::Query;
          } else if (c == '#') {
            url.fragment = std::string();
            state = State::Fragment;
          }
        } else {
          append_encoded(buffer, static_cast<unsigned char>(c), EncodeSet::Path);
        }
        break;
      case State::Query:
        if (c == '#' || c == kEnd) {
          // The query must hold a value here; each transition into this state sets it to an empty
          // string first.
          for (char b : buffer) append_encoded(*url.query, static_cast<unsigned char>(b), EncodeSet::SpecialQuery);
          buffer.clear();
          if (c == '#') {
            url.fragment = std::string();
            state = State::Fragment;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;
      case State::Fragment:
        if (c != kEnd) append_encoded(*url.fragment, static_cast<unsigned char>(c), EncodeSet::Fragment);
        break;
    }
    // A step that moved the pointer back reads the end again.
    if (c == kEnd && pointer != static_cast<std::size_t>(-1) && pointer >= n) break;
  }
  return url;
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) noexcept {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Validity is checked first because encoding byte by byte relies on well-formed UTF-8. Spaces and
// control bytes go only from the ends, but tabs and line breaks go from everywhere, so a line
// break inside the scheme does not stop it from being recognized.
std::optional<Url> parse_url(std::string_view input, const Url* base) {
  if (!contracts::is_valid_utf8(input)) return std::nullopt;
  while (!input.empty() && is_c0_control_or_space(static_cast<unsigned char>(input.front()))) input.remove_prefix(1);
  while (!input.empty() && is_c0_control_or_space(static_cast<unsigned char>(input.back()))) input.remove_suffix(1);
  std::string cleaned;
  cleaned.reserve(input.size());
  for (char c : input)
    if (!is_tab_or_newline(static_cast<unsigned char>(c))) cleaned += c;
  return run_parser(cleaned, base);
}

// An empty last segment gives the trailing slash: the segments "a" and "" become "/a/".
std::string Url::pathname() const {
  std::string out;
  for (const std::string& segment : path) {
    out += '/';
    out += segment;
  }
  return out;
}

// The parts are stored encoded, so they are only joined here. A query that is present but empty
// still writes its '?', which keeps "/a?" distinct from "/a".
std::string Url::serialize(bool exclude_fragment) const {
  std::string out = scheme + "://";
  if (!username.empty() || !password.empty()) {
    out += username;
    if (!password.empty()) out += ':' + password;
    out += '@';
  }
  out += host;
  if (port) out += ':' + std::to_string(*port);
  out += pathname();
  if (query) out += '?' + *query;
  if (!exclude_fragment && fragment) out += '#' + *fragment;
  return out;
}

std::uint16_t Url::effective_port() const noexcept {
  if (port) return *port;
  return default_port(scheme).value_or(0);
}

// User info, path and query play no part, and a missing port equals the scheme's default.
bool Url::same_origin(const Url& other) const noexcept {
  return scheme == other.scheme && host == other.host && effective_port() == other.effective_port();
}

// Splitting comes before decoding, so "%26" and "%3D" stay inside a name or value. Pairs keep
// their order and duplicates, and empty pieces between '&' signs are skipped.
FormPairs parse_form_urlencoded(std::string_view query) {
  FormPairs pairs;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view piece = query.substr(start, amp - start);
    start = amp + 1;
    if (piece.empty()) continue;
    std::size_t eq = piece.find('=');
    std::string name(piece.substr(0, eq));
    // Only the first '=' splits: "a=b=c" gives the value "b=c", and a piece without one gets an
    // empty value.
    std::string value(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
    // '+' has to become a space before the escapes are decoded, or the plus from "%2B" would be
    // lost too: "a+b%2Bc" gives "a b+c".
    for (char& ch : name) if (ch == '+') ch = ' ';
    for (char& ch : value) if (ch == '+') ch = ' ';
    pairs.emplace_back(percent_decode(name), percent_decode(value));
  }
  return pairs;
}

}  // namespace ledgrove::desktop::account
