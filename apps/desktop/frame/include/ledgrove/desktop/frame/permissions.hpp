#pragma once
// The access-control catalogue of the program's own commands and the main window's command
// authority. Every command call from a page is checked here before the dispatcher sees it.
//
// The catalogue "__app-acl__" holds an "allow-" and a "deny-" permission per command name
// (the name with "_" turned into "-"). The main window is granted exactly the commands the
// dispatcher handles, for pages the program serves itself; nothing is denied and nothing carries
// a scope, so a granted call passes with its arguments untouched.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ledgrove::desktop::shell {

inline constexpr std::string_view kAppAclManifest = "__app-acl__";

struct Permission {
  std::string identifier;
  std::vector<std::string> commands_allowed;
  std::vector<std::string> commands_denied;
  friend bool operator==(const Permission&, const Permission&) = default;
};

struct PermissionManifest {
  std::optional<std::string> default_permission;               // none in our catalogue
  std::map<std::string, Permission, std::less<>> permissions;  // by identifier
  std::map<std::string, std::vector<std::string>, std::less<>> permission_sets;
};

// The 61 names that have permissions, in catalogue order (alphabetical).
[[nodiscard]] std::span<const std::string_view> catalogue_command_names() noexcept;
// The 56 names the dispatcher handles and the main window is granted, alphabetical.
[[nodiscard]] std::span<const std::string_view> granted_command_names() noexcept;

[[nodiscard]] std::string kebab_form(std::string_view command);
[[nodiscard]] PermissionManifest build_app_acl();

enum class OriginKind { Local, Remote };

struct CommandGrant {
  OriginKind origin = OriginKind::Local;
  std::vector<std::string> window_patterns;   // glob patterns over the window label
  std::vector<std::string> webview_patterns;  // glob patterns over the web view label
};

// Who is calling: the labels of the window and its web view, and whether the page in it is one
// the program serves itself.
struct CallOrigin {
  std::string_view window_label;
  std::string_view webview_label;
  bool local_page = false;
};

class CommandAuthority {
 public:
  // From the manifests and the main window's capability (its "allow-" permissions).
  CommandAuthority(std::map<std::string, PermissionManifest, std::less<>> manifests,
                   std::string_view window_label, std::span<const std::string> capability_permissions);

  // nullopt when the call may pass; otherwise the refusal text for the page.
  [[nodiscard]] std::optional<std::string> check(std::string_view command, const CallOrigin& origin) const;

  [[nodiscard]] const std::map<std::string, std::vector<CommandGrant>, std::less<>>& allowed() const noexcept {
    return allowed_;
  }
  [[nodiscard]] const std::map<std::string, std::vector<CommandGrant>, std::less<>>& denied() const noexcept {
    return denied_;
  }
  [[nodiscard]] const std::map<std::string, PermissionManifest, std::less<>>& manifests() const noexcept {
    return manifests_;
  }

 private:
  std::map<std::string, PermissionManifest, std::less<>> manifests_;
  std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed_;
  std::map<std::string, std::vector<CommandGrant>, std::less<>> denied_;
};

// The authority of this program: the main window granted the 56 handled commands.
[[nodiscard]] CommandAuthority build_command_authority();

// Glob match with "*" (any run) and "?" (one byte).
[[nodiscard]] bool glob_match(std::string_view pattern, std::string_view text) noexcept;

}  // namespace ledgrove::desktop::shell
