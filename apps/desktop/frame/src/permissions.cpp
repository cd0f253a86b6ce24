/*
 * Decides which commands a window's page may call. Constant name lists become a manifest with an
 * allow and a deny permission for each command, and build_command_authority passes it on with the
 * allow identifiers of the granted names only. The CommandAuthority constructor resolves those
 * identifiers into tables keyed by command, which check then reads for each call. A command with
 * permissions but no grant is refused just like an unknown name.
 */
#include "ledgrove/desktop/frame/permissions.hpp"

#include <algorithm>
#include <array>

namespace ledgrove::desktop::shell {
namespace {

constexpr std::array<std::string_view, 62> kCatalogue = {
    "accept_pending_review_suggestions", "arm_d17_control_unavailable", "begin_login", "check_for_update",
    "check_release", "close_main_window", "create_vault_backup", "disable_local_api", "dismiss_tour_invite",
    "enable_local_api", "export_demo_tour", "export_local_result", "get_desktop_activity_consent",
    "get_harness_tray_rect", "get_local_api_status", "get_release_trust_status", "get_result_page",
    "get_review_suggestions", "get_run_status", "get_session", "get_session_state", "get_tour_state",
    "get_update_check_status", "get_update_policy", "get_vault_backup_status", "inspect_vault_backup",
    "install_ready_update_now",
    "install_update", "is_main_window_maximized", "keep_vault_backup", "logout", "mark_desktop_activity",
    "minimize_main_window", "open_fenwork_handoff",
    "open_update_download_page", "preflight_sources", "prepare_run", "report_renderer_error",
    "restore_vault_backup", "resume_local_run", "review_run", "revoke_local_api_token", "run_demo_tour",
    "select_backup_destination", "select_backup_source", "select_inputs", "select_local_api_export_destination",
    "select_restore_destination", "set_auto_updates_enabled", "set_desktop_activity_consent", "set_harness_zoom",
    "snooze_auto_update", "start_main_window_drag", "start_run", "stop_local_run", "submit_testimonial",
    "sum_in_worker", "synchronize_run", "take_d17_control_unavailable_observation", "take_harness_approval_url",
    "take_startup_install_outcome", "toggle_maximize_main_window",
};

// Names with permissions but no handler: never granted to any page.
constexpr std::array<std::string_view, 5> kWithoutHandler = {
    "arm_d17_control_unavailable", "get_harness_tray_rect", "set_harness_zoom",
    "take_d17_control_unavailable_observation", "take_harness_approval_url",
};

// The 62 catalogue names less the 5 without a handler fill the 57 slots. One name too many would
// write past the array, which a constant expression may not do, so the build stops; one too few
// would leave an empty name at the end.
constexpr auto kGranted = [] {
  std::array<std::string_view, 57> out{};
  std::size_t n = 0;
  for (auto name : kCatalogue) {
    if (std::find(kWithoutHandler.begin(), kWithoutHandler.end(), name) == kWithoutHandler.end()) out[n++] = name;
  }
  return out;
}();

}  // namespace

std::span<const std::string_view> catalogue_command_names() noexcept { return kCatalogue; }
std::span<const std::string_view> granted_command_names() noexcept { return kGranted; }

// The manifest and the capability list both build their identifiers through here, so that they
// meet: start_run gives "allow-start-run" in both.
std::string kebab_form(std::string_view command) {
  std::string out(command);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

PermissionManifest build_app_acl() {
  PermissionManifest manifest;
  for (auto name : kCatalogue) {
    Permission allow{"allow-" + kebab_form(name), {std::string(name)}, {}};
    Permission deny{"deny-" + kebab_form(name), {}, {std::string(name)}};
    manifest.permissions.emplace(allow.identifier, allow);
    manifest.permissions.emplace(deny.identifier, deny);
  }
  return manifest;
}

bool glob_match(std::string_view pattern, std::string_view text) noexcept {
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      // Mismatch after a star: the star takes one more character and matching resumes behind it.
      // With "a*c" on "abc", the star first takes nothing, "c" fails against "b", mark moves to 2
      // and "c" then matches. Only the latest star is retried, so no recursion is needed.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

CommandAuthority::CommandAuthority(std::map<std::string, PermissionManifest, std::less<>> manifests,
                                   std::string_view window_label,
                                   std::span<const std::string> capability_permissions)
    : manifests_(std::move(manifests)) {
  // An identifier found in no manifest is skipped without an error and grants nothing, so a
  // misspelt one shows up only as a refused command.
  for (const auto& id : capability_permissions) {
    for (const auto& [key, manifest] : manifests_) {
      auto found = manifest.permissions.find(id);
      if (found == manifest.permissions.end()) continue;
      CommandGrant grant{OriginKind::Local, {std::string(window_label)}, {}};
      for (const auto& command : found->second.commands_allowed) allowed_[command].push_back(grant);
      for (const auto& command : found->second.commands_denied) denied_[command].push_back(grant);
    }
  }
}

std::optional<std::string> CommandAuthority::check(std::string_view command, const CallOrigin& origin) const {
  auto refusal = [&] { return "Command " + std::string(command) + " not allowed by ACL"; };
  // Denial comes first and looks at the name alone: one entry in denied_ refuses the command for
  // every origin and window, whatever allowed_ holds.
  if (denied_.find(command) != denied_.end()) return refusal();
  auto found = allowed_.find(command);
  if (found == allowed_.end()) return refusal();
  for (const auto& grant : found->second) {
    const bool origin_ok = grant.origin == OriginKind::Local ? origin.local_page : !origin.local_page;
    if (!origin_ok) continue;
    const bool window_ok = std::any_of(grant.window_patterns.begin(), grant.window_patterns.end(),
                                       [&](const std::string& p) { return glob_match(p, origin.window_label); });
    // The constructor leaves webview_patterns empty, and any_of over nothing is false, so for its
    // grants the window label alone decides.
    const bool view_ok = std::any_of(grant.webview_patterns.begin(), grant.webview_patterns.end(),
                                     [&](const std::string& p) { return glob_match(p, origin.webview_label); });
    if (window_ok || view_ok) return std::nullopt;
  }
  return refusal();
}

CommandAuthority build_command_authority() {
  std::map<std::string, PermissionManifest, std::less<>> manifests;
  manifests.emplace(std::string(kAppAclManifest), build_app_acl());
  std::vector<std::string> capability;
  // Taken from kGranted, not kCatalogue: the names without a handler keep their permissions in the
  // manifest but stay refused.
  for (auto name : kGranted) capability.push_back("allow-" + kebab_form(name));
  return CommandAuthority(std::move(manifests), "main", capability);
}

}  // namespace ledgrove::desktop::shell
