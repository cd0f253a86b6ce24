// Which page origins the command layer trusts. Only the scheme, host and port of the page's
// parsed address count; path, query and fragment never do.
//
// The http and https forms go through the WHATWG parser, so an address is judged the way the web
// view itself reads it: scheme and host lower-cased, percent escapes in the host decoded, and a
// port equal to the scheme's default dropped ("http://localhost:80/" is the same origin as
// "http://localhost/"). The program's own scheme is not one the WHATWG parser knows;
// its authority is read here by the same rules, lower-casing the host as well.
//
// Credentials in the address ("user@host") are refused outright: none of the program's pages is
// ever shown with them, so a page that carries them is not one of ours.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ledgrove/account/url.hpp"
#include "ledgrove/desktop/frame/config.hpp"
#include "ledgrove/desktop/frame/dispatcher.hpp"

namespace ledgrove::desktop::shell {
namespace {

struct Origin {
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;  // none: no port, or the scheme's default
};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

bool is_scheme_char(char c, bool first) {
  const bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// "<scheme>://<host>[:<port>]" followed by "/", "?", "#" or the end, for a scheme without a
// default port. The host must be non-empty printable ASCII without delimiters.
std::optional<Origin> parse_opaque_origin(std::string_view scheme, std::string_view rest) {
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host = authority;
  std::optional<std::uint16_t> port;
  if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    const std::string_view digits = authority.substr(colon + 1);
    std::uint32_t value = 0;
    for (const char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      if (value > 65535) return std::nullopt;
    }
    if (!digits.empty()) port = static_cast<std::uint16_t>(value);
  }
  if (host.empty()) return std::nullopt;
  for (const char c : host) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F || c == '[' || c == ']' || c == '\\' || c == '%' || c == ':') {
      return std::nullopt;
    }
  }
  return Origin{lowered(scheme), lowered(host), port};
}

std::optional<Origin> parse_origin(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view scheme = url.substr(0, colon);
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    if (!is_scheme_char(scheme[i], i == 0)) return std::nullopt;
  }
  const std::string scheme_lower = lowered(scheme);
  if (!account::default_port(scheme_lower)) return parse_opaque_origin(scheme, url.substr(colon + 1));
  auto parsed = account::parse_url(url);
  if (!parsed || !parsed->username.empty() || !parsed->password.empty()) return std::nullopt;
  return Origin{parsed->scheme, parsed->host, parsed->port};
}

}  // namespace

bool is_trusted_app_origin(std::string_view url) {
  const auto origin = parse_origin(url);
  if (!origin) return false;
  // The stored pages under the program's own scheme, whatever the port. This is the only form the
  // program serves them in: "http://ledgrove.localhost" is not trusted, since that name resolves
  // to the loopback address and any local process listening on port 80 there would be handed
  // every command if the window were ever sent to it.
  if (origin->scheme == kAppScheme && origin->host == kAppHost) return true;
  // The development server, in builds made for developing the page only: in any other build a
  // local process listening on that port would be handed every command.
  if constexpr (kDevelopmentBuild) {
    if (origin->scheme == "http" && origin->host == "localhost" && origin->port == 1420) return true;
  }
  return false;
}

}  // namespace ledgrove::desktop::shell
