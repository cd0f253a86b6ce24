/*
 * Answers a page request from a store of brotli-compressed files held in memory. The request path
 * loses one trailing slash, is percent-decoded into valid UTF-8 and becomes four candidate keys,
 * tried in order. The first one whose stream decompresses whole becomes the response. Its content
 * type is taken from the decompressed bytes where they have a known signature, otherwise from the
 * key's extension. HTML pages also get the caller's policy, widened with the hashes of their
 * scripts. The store is only read, so calls share no changing state.
 */
#include "ledgrove/desktop/shell/web_files.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>

namespace ledgrove::desktop::shell {
namespace {

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// The three bytes are U+FFFD, the replacement character, in UTF-8.
void append_replacement(std::string& out) { out += "\xEF\xBF\xBD"; }

// Copies valid UTF-8 and replaces each byte that starts no valid sequence.
std::string repair_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const auto b = static_cast<unsigned char>(in[i]);
    std::size_t len = 0;
    std::uint32_t min = 0;
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    // The ranges leave out lead bytes that can never be valid: 0xC0 and 0xC1 could only start
    // overlong forms, and 0xF5 upwards would pass U+10FFFF. Those, and stray continuation bytes,
    // keep len at 0 and are replaced.
    if (b >= 0xC2 && b <= 0xDF) len = 2, min = 0x80;
    else if (b >= 0xE0 && b <= 0xEF) len = 3, min = 0x800;
    else if (b >= 0xF0 && b <= 0xF4) len = 4, min = 0x10000;
    // The length check comes before the loop, so a sequence cut off by the end of the input is
    // never read past it.
    bool ok = len != 0 && i + len <= in.size();
    std::uint32_t cp = len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto c = static_cast<unsigned char>(in[i + k]);
      if ((c & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Refuses what has the right shape but is not a character. E0 80 80 gives 0, below the 0x800
    // that three bytes must reach, and ED A0 80 gives the surrogate U+D800.
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (ok) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      append_replacement(out);
      // Steps over one byte, not the whole failed sequence, so that valid text right after a
      // broken lead byte survives. ED A0 80 therefore becomes three replacement characters.
      ++i;
    }
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string content_type_for(std::string_view key, std::string_view bytes) {
  // The signatures win over the extension, so a font or PNG stored under another name still gets
  // its own type.
  if (bytes.substr(0, 4) == "wOF2" || bytes.substr(0, 4) == "wOFF") return "application/font-woff";
  if (bytes.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return "image/png";
  if (ends_with(key, ".html")) return "text/html";
  if (ends_with(key, ".js") || ends_with(key, ".mjs")) return "text/javascript";
  if (ends_with(key, ".css")) return "text/css";
  if (ends_with(key, ".svg")) return "image/svg+xml";
  if (ends_with(key, ".json")) return "application/json";
  if (ends_with(key, ".woff2") || ends_with(key, ".woff")) return "application/font-woff";
  return "application/octet-stream";
}

}  // namespace

// Decompresses a whole stream, or gives nothing when it is damaged, cut short or followed by other
// bytes. The decoder is called again for as long as it asks for more room. A truncated stream ends
// the loop by asking for more input, which the check after it refuses.
std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> stream) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  std::string out;
  // Starts at no less than 64 bytes, so that an empty stream still gives a buffer that doubling
  // can grow.
  out.resize(std::max<std::size_t>(stream.size(), 64));
  std::size_t available_in = stream.size();
  const std::uint8_t* next_in = stream.data();
  std::size_t produced = 0;
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    if (produced == out.size()) out.resize(out.size() * 2);
    std::size_t available_out = out.size() - produced;
    // Taken afresh in each round, because a resize may have moved the buffer.
    auto* next_out = reinterpret_cast<std::uint8_t*>(out.data() + produced);
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    produced = out.size() - available_out;
  }
  BrotliDecoderDestroyInstance(state);
  // Trailing bytes after the stream's end also count as damage.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
  out.resize(produced);
  return out;
}

// Decodes %XX pairs into bytes first and repairs the UTF-8 afterwards, since one character can
// span several pairs: %C3%A1 is a single letter. A percent sign without two hex digits after it
// stays as it is, as in "100%" or "%zz". A plus sign is not turned into a space.
std::string percent_decode_utf8(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    bytes += text[i];
  }
  return repair_utf8(bytes);
}

// Splits the policy into directives, adds the hashes to script-src and joins all of it again with
// "; ". With one hash H, "default-src 'self'" becomes "default-src 'self'; script-src 'self' H".
// Hashes are added as given, so they must already carry the quotes the policy syntax wants.
// Without hashes the policy only has its spacing and empty parts tidied.
std::string policy_with_hashes(std::string_view policy, std::span<const std::string> script_hashes) {
  std::vector<std::pair<std::string, std::vector<std::string>>> directives;
  std::size_t start = 0;
  while (start <= policy.size()) {
    std::size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view part = trim(policy.substr(start, end - start));
    if (!part.empty()) {
      std::vector<std::string> words;
      std::size_t w = 0;
      while (w < part.size()) {
        std::size_t next = part.find(' ', w);
        if (next == std::string_view::npos) next = part.size();
        if (next > w) words.emplace_back(part.substr(w, next - w));
        w = next + 1;
      }
      // There is a first word: the part is not empty and, after trimming, does not start with a
      // space.
      std::string name = words.front();
      words.erase(words.begin());
      directives.emplace_back(std::move(name), std::move(words));
    }
    start = end + 1;
  }
  if (!script_hashes.empty()) {
    auto found = std::find_if(directives.begin(), directives.end(), [](const auto& d) { return d.first == "script-src"; });
    if (found == directives.end()) {
      directives.emplace_back("script-src", std::vector<std::string>{});
      // Looked up again because emplace_back may have moved the directives and made the old
      // iterator invalid.
      found = directives.end() - 1;
    }
    auto& sources = found->second;
    // A script-src replaces the default-src fallback for scripts, so one holding nothing but
    // hashes would block the script files the page loads from its own origin.
    if (std::find(sources.begin(), sources.end(), "'self'") == sources.end()) sources.insert(sources.begin(), "'self'");
    for (const auto& h : script_hashes) sources.push_back(h);
  }
  std::string out;
  for (const auto& [name, sources] : directives) {
    if (!out.empty()) out += "; ";
    out += name;
    for (const auto& s : sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

std::optional<WebResponse> serve_web_file(const StoredWebFiles& files, std::string_view request_path,
                                          std::string_view policy) {
  std::string_view raw = request_path;
  if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
  std::string path = percent_decode_utf8(raw);
  if (path.empty()) path = "index.html";
  else if (path.front() == '/') path.erase(0, 1);
  // For "/conta/" the keys tried are /conta, /conta.html, /conta/index.html and /index.html. The
  // last one makes an unknown path answer with the start page, so nothing is returned only when
  // that page is missing or damaged too.
  const std::array<std::string, 4> candidates = {path, path + ".html", path + "/index.html", "index.html"};
  for (const auto& candidate : candidates) {
    const std::string key = "/" + candidate;
    auto found = files.files.find(key);
    if (found == files.files.end()) continue;
    auto body = brotli_decompress(found->second);
    if (!body) continue;  // a damaged stream counts as missing
    WebResponse response;
    // The key that matched, not the path asked for: after a fallback it is "/index.html", and the
    // page hashes are looked up under it.
    response.key = key;
    response.content_type = content_type_for(key, *body);
    if (ends_with(key, ".html")) {
      std::vector<std::string> hashes = files.global_script_hashes;
      if (auto own = files.page_hashes.find(key); own != files.page_hashes.end()) {
        hashes.insert(hashes.end(), own->second.begin(), own->second.end());
      }
      response.content_security_policy = policy_with_hashes(policy, hashes);
    }
    response.body = std::move(*body);
    return response;
  }
  return std::nullopt;
}

}  // namespace ledgrove::desktop::shell
