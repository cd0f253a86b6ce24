/*
 * Checks the permission catalogue and the command authority against each other's rules. The
 * catalogue must hold a matching allow and deny entry for each command, while the authority grants
 * only what the dispatcher's command table lists, to local pages in the main window. The refusal
 * cases then put single calls through the authority's check, and the last test pins down the
 * wildcard matching of names. The expected totals are written out, so adding or removing a command
 * means changing them here too.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "ledgrove/desktop/frame/dispatcher.hpp"
#include "ledgrove/desktop/frame/permissions.hpp"

namespace ledgrove::desktop::shell {
namespace {

TEST(PermissionCatalogue, OneAllowAndOneDenyPerCommand) {
  const PermissionManifest acl = build_app_acl();
  EXPECT_EQ(acl.permissions.size(), 124u);
  EXPECT_FALSE(acl.default_permission);
  EXPECT_TRUE(acl.permission_sets.empty());
  std::size_t allow = 0, deny = 0;
  for (const auto& [id, p] : acl.permissions) {
    EXPECT_EQ(id, p.identifier);
    if (id.starts_with("allow-")) {
      ++allow;
      // An ASSERT because the element is read two lines below, and indexing an empty list is
      // undefined.
      ASSERT_EQ(p.commands_allowed.size(), 1u) << id;
      EXPECT_TRUE(p.commands_denied.empty());
      EXPECT_EQ("allow-" + kebab_form(p.commands_allowed[0]), id);
      // Dropping the six characters of "allow-" leaves the command part, so
      // allow-open-fenwork-handoff must have deny-open-fenwork-handoff beside it. With the equal
      // totals below, this leaves no deny entry without its allow.
      EXPECT_TRUE(acl.permissions.contains("deny-" + id.substr(6))) << id;
    } else {
      ++deny;
      ASSERT_EQ(p.commands_denied.size(), 1u) << id;
      EXPECT_TRUE(p.commands_allowed.empty());
    }
  }
  EXPECT_EQ(allow, 62u);
  EXPECT_EQ(deny, 62u);
  const auto& longest = acl.permissions.at("allow-take-d17-control-unavailable-observation");
  EXPECT_EQ(longest.commands_allowed[0], "take_d17_control_unavailable_observation");
  EXPECT_TRUE(acl.permissions.contains("allow-open-fenwork-handoff"));
  EXPECT_FALSE(acl.permissions.contains("default"));
}

TEST(CommandAuthority, GrantsExactlyTheDispatchedCommands) {
  const CommandAuthority authority = build_command_authority();
  // Fewer than the 62 allow permissions above: having a permission in the catalogue does not by
  // itself grant the command.
  EXPECT_EQ(authority.allowed().size(), 57u);
  EXPECT_TRUE(authority.denied().empty());
  std::set<std::string> dispatched;
  for (const auto& entry : command_table()) dispatched.emplace(entry.name);
  std::set<std::string> granted;
  for (const auto& [name, grants] : authority.allowed()) {
    granted.insert(name);
    ASSERT_EQ(grants.size(), 1u);
    EXPECT_EQ(grants[0].origin, OriginKind::Local);
    EXPECT_EQ(grants[0].window_patterns, std::vector<std::string>{"main"});
  }
  // Equality fails both ways: for a dispatched command that nobody may call, and for a grant that
  // no dispatcher entry answers.
  EXPECT_EQ(granted, dispatched);
}

TEST(CommandAuthority, RefusesEveryCallOutsideTheGrant) {
  const CommandAuthority authority = build_command_authority();
  const CallOrigin main_local{"main", "main", true};
  struct Case {
    const char* command;
    CallOrigin origin;
    bool passes;
  };
  const Case cases[] = {
      {"start_run", main_local, true},
      {"logout", main_local, true},
      {"sum_in_worker", main_local, true},
      {"report_renderer_error", main_local, true},
      {"Logout", main_local, false},             // names match byte for byte
      {"set_harness_zoom", main_local, false},   // a permission exists but is not granted
      {"get_harness_tray_rect", main_local, false},
      {"plugin:window|minimize", main_local, false},  // a shell built-in
      {"no_such_command", main_local, false},
      {"start_run", CallOrigin{"main", "main", false}, false},     // a remote page
      {"start_run", CallOrigin{"other", "other", true}, false},    // another window
      {"start_run", CallOrigin{"mainx", "mainx", true}, false},
  };
  for (const auto& c : cases) {
    // The check returns nothing when the call passes and the refusal text when it does not, hence
    // the negation below.
    auto refused = authority.check(c.command, c.origin);
    EXPECT_EQ(!refused.has_value(), c.passes) << c.command;
    if (refused) {
      EXPECT_EQ(*refused, "Command " + std::string(c.command) + " not allowed by ACL");
    }
  }
  EXPECT_EQ(authority.check("Logout", main_local), "Command Logout not allowed by ACL");
}

TEST(CommandAuthority, GlobPatterns) {
  EXPECT_TRUE(glob_match("main", "main"));
  EXPECT_FALSE(glob_match("main", "main2"));
  EXPECT_TRUE(glob_match("ma*", "main"));
  EXPECT_TRUE(glob_match("m?in", "main"));
  // A question mark stands for exactly one character: it takes the "a" of main, but min has none
  // to give it.
  EXPECT_FALSE(glob_match("m?in", "min"));
}

}  // namespace
}  // namespace ledgrove::desktop::shell
