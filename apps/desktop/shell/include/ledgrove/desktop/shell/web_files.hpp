#pragma once
// The web interface's files, built into the program as Brotli streams and served to the web view
// under the program's private origin. Every request decompresses its file anew; HTML responses
// carry the content security policy with the page's script hashes added to script-src.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ledgrove::desktop::shell {

struct StoredWebFiles {
  // Keys are absolute paths ("/index.html", "/assets/...").
  std::map<std::string, std::span<const std::uint8_t>, std::less<>> files;
  // Hash sources ("'sha256-<base64>'") that apply to every HTML file.
  std::vector<std::string> global_script_hashes;
  // Per HTML key, its own inline-script hash sources.
  std::map<std::string, std::vector<std::string>, std::less<>> page_hashes;
};

struct WebResponse {
  std::string key;  // the stored file that answered
  std::string body;
  std::string content_type;
  std::optional<std::string> content_security_policy;  // HTML only
};

// The table compiled into the program from the built web interface.
[[nodiscard]] const StoredWebFiles& built_in_web_files();

// A whole Brotli stream into a new buffer; nullopt when the stream is damaged or truncated.
[[nodiscard]] std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> stream);

// Percent-decoding with invalid UTF-8 sequences turned into U+FFFD.
[[nodiscard]] std::string percent_decode_utf8(std::string_view text);

// The policy with the hash sources appended to script-src ('self' first added when missing).
[[nodiscard]] std::string policy_with_hashes(std::string_view policy, std::span<const std::string> script_hashes);

// The response for a request path (the URL's path, still percent-encoded); nullopt only when
// not even the page document can be served.
[[nodiscard]] std::optional<WebResponse> serve_web_file(const StoredWebFiles& files, std::string_view request_path,
                                                       std::string_view policy);

}  // namespace ledgrove::desktop::shell
