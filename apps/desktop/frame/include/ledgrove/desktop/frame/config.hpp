#pragma once
// The configuration the desktop program carries inside itself: product, version, identifier,
// the one window, the content security policy of the page and the package identity. Nothing
// here is read from a file at run time.

#include <array>
#include <cstdint>
#include <string_view>

namespace ledgrove::desktop::shell {

inline constexpr std::string_view kProductName = "Ledgrove";
inline constexpr std::string_view kVersion = "0.2.7";
inline constexpr std::string_view kIdentifier = "dev.varneth.ledgrove";
inline constexpr std::string_view kReleaseChannel = "production";

// The page's policy as configured; serving an HTML file adds the script hashes to script-src.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; connect-src 'self' ipc: http://ipc.localhost; img-src 'self' asset:; "
    "style-src 'self' 'unsafe-inline'; script-src 'self'";

// The program's private origin: its stored pages are served under this scheme and host.
inline constexpr std::string_view kAppScheme = "ledgrove";
inline constexpr std::string_view kAppHost = "localhost";
inline constexpr std::string_view kAppStartUrl = "ledgrove://localhost/";
// Where the page is served while it is developed; trusted only by development builds.
inline constexpr std::string_view kDevelopmentUrl = "http://localhost:1420/";

#if defined(LEDGROVE_DEVELOPMENT_ORIGIN) && LEDGROVE_DEVELOPMENT_ORIGIN
inline constexpr bool kDevelopmentBuild = true;
#else
inline constexpr bool kDevelopmentBuild = false;
#endif

struct MainWindowRecord {
  std::string_view label = "main";
  std::string_view title = "Ledgrove Varneth";
  std::string_view page = "index.html";
  int width = 960;
  int height = 600;
  int min_width = 960;
  int min_height = 520;
  bool center = true;
  bool visible = false;      // created hidden; the setup step shows it
  bool decorations = false;  // the page draws its own title bar
  bool resizable = true;
  bool drag_drop_enabled = true;
};
inline constexpr MainWindowRecord kMainWindow{};

struct SemanticVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

struct PackageIdentity {
  std::string_view name = "Ledgrove";
  SemanticVersion version{0, 2, 7};
  std::string_view authors = "Varneth Fenwork";
  std::string_view description = "Synthetic F0 desktop foundation";
  std::string_view package_name = "ledgrove-desktop";
};
inline constexpr PackageIdentity kPackageIdentity{};

// Three dot-separated decimal numbers, nothing else.
[[nodiscard]] bool parse_semantic_version(std::string_view text, SemanticVersion& out) noexcept;

// The default window icon: 16 x 16 pixels, RGBA, not premultiplied, rows top to bottom.
inline constexpr int kIconSize = 16;
[[nodiscard]] const std::array<std::uint8_t, kIconSize * kIconSize * 4>& default_window_icon() noexcept;

}  // namespace ledgrove::desktop::shell
