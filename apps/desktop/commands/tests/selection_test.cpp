/*
 * Checks how a picked file or folder turns into a handle, first on the path parser alone and then
 * through commands called by name. A test queues a dialog outcome on the bench, makes the call,
 * and compares the answer with what the desktop state holds. Bench and test share that state, so
 * handles are resolved and inputs counted directly on it. The outcome has to be queued before the
 * call, because the command runs inline and is answered before the call returns. Tables whose rows
 * differ in session or expect a fixed count build a new state and bench for each row.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "ledgrove/desktop/commands/selection.hpp"
#include "ledgrove/desktop/commands/frame.hpp"
#include "support/export_workspace.hpp"
#include "support/harness.hpp"

namespace ledgrove::desktop::commands {
namespace {

namespace fs = std::filesystem;
using testing::CommandBench;
using testing::ScriptedDialogs;
using testing::TempDir;

// The 30 characters are the 6 of "input-" and 24 more from letters, digits, "-" and "_". The size
// test runs first, so the substring below has exactly 24 characters to look at.
bool is_input_handle(const std::string& text) {
  if (text.size() != 6 + 24 || !text.starts_with("input-")) return false;
  for (char c : text.substr(6)) {
    // isalnum is undefined for negative values, which a signed char gives for bytes above 127,
    // hence the cast.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  }
  return true;
}

// Calls the parser directly, with no session, dialog or store, so a failing row points at the
// parsing itself.
TEST(LocalPathOfChoice, AcceptsAbsolutePathsAndLocalFileURLsOnly) {
  struct Case {
    const char* choice;
    const char* path;  // nullptr: refused
  };
  // Scheme and host match in any letter case, and escapes decode to bytes: "%C3%A7%C3%A3" gives
  // the UTF-8 of "çã". A leading slash wins over a later "file:", which is then part of the name.
  // The refused rows cover relative paths, hosts other than localhost (even one that starts with
  // it), cut or non-hex escapes, an encoded NUL, a query and other schemes.
  const Case cases[] = {
      {"/home/ana/extrato.ofx", "/home/ana/extrato.ofx"},
      {"/home/ana/file:x.csv", "/home/ana/file:x.csv"},
      {"file:///home/ana/extrato%20maio.ofx", "/home/ana/extrato maio.ofx"},
      {"FILE://LocalHost/home/ana/a.csv", "/home/ana/a.csv"},
      {"file:/home/ana/a.csv", "/home/ana/a.csv"},
      {"file:///home/ana/concilia%C3%A7%C3%A3o.csv", "/home/ana/conciliação.csv"},
      {"", nullptr},
      {"extrato.ofx", nullptr},
      {"./extrato.ofx", nullptr},
      {"file://server/home/ana/a.csv", nullptr},
      {"file://localhost.example/a.csv", nullptr},
      {"file://", nullptr},
      {"file:relative.csv", nullptr},
      {"file:///a%2", nullptr},
      {"file:///a%zz.csv", nullptr},
      {"file:///a%00.csv", nullptr},
      {"file:///a.csv?x=1", nullptr},
      {"smb://server/share/a.csv", nullptr},
      {"https://localhost/a.csv", nullptr},
  };
  for (const auto& c : cases) {
    // A URL travels inside an fs::path, just as the scripted dialogs deliver it; building the path
    // does not collapse its slashes.
    auto path = local_path_of_choice(fs::path(c.choice));
    if (c.path == nullptr) {
      EXPECT_FALSE(path.has_value()) << c.choice;
    } else {
      // ASSERT ends the test here, since the next line dereferences the optional.
      ASSERT_TRUE(path.has_value()) << c.choice;
      // Compares the native text because fs::path equality ignores repeated separators and would
      // let "/a//b" pass for "/a/b".
      EXPECT_EQ(path->native(), c.path);
    }
  }
}

// state_ is declared before bench_ because bench_ is built from it. The null coordinator leaves
// that state unregistered, which these commands do without. GoogleTest builds a new fixture for
// each test, so every test starts with an empty store and a signed-in session.
class SelectInputs : public ::testing::Test {
 protected:
  void SetUp() override { testing::sign_in(*state_); }
  std::shared_ptr<DesktopState> state_ = testing::new_state();
  CommandBench bench_{state_, nullptr};
};

// Two files share the name "extrato.ofx" in different folders, so only the handle can tell them
// apart. The third arrives as a URL, which shows that both the display name and the stored path
// come from the decoded form.
TEST_F(SelectInputs, RegistersEveryChosenFileInOrderUnderItsOwnHandle) {
  const std::vector<fs::path> chosen{"/dados/janeiro/extrato.ofx", "/dados/fevereiro/extrato.ofx",
                                     "file:///dados/erp%20maio.csv"};
  bench_.dialogs().push_open(chosen);
  auto answer = bench_.call("select_inputs", "{}");
  ASSERT_TRUE(answer.has_value()) << answer.error();
  const auto* items = answer->if_array();
  ASSERT_NE(items, nullptr);
  ASSERT_EQ(items->size(), 3U);

  const std::vector<std::string> names{"extrato.ofx", "extrato.ofx", "erp maio.csv"};
  const std::vector<fs::path> paths{"/dados/janeiro/extrato.ofx", "/dados/fevereiro/extrato.ofx", "/dados/erp maio.csv"};
  std::set<std::string> handles;
  for (std::size_t i = 0; i < items->size(); ++i) {
    // "id", then "displayName", and nothing else.
    const auto* item = (*items)[i].if_ordered_object();
    ASSERT_NE(item, nullptr);
    ASSERT_EQ(item->size(), 2U);
    ASSERT_EQ(item->at(0).first, "id");
    ASSERT_EQ(item->at(1).first, "displayName");
    const std::string handle = *item->at(0).second.if_string();
    EXPECT_TRUE(is_input_handle(handle)) << handle;
    EXPECT_EQ(*item->at(1).second.if_string(), names[i]);
    EXPECT_EQ(state_->resolve_input_handle(handle).value(), paths[i]);
    handles.insert(handle);
  }
  // The set drops duplicates, so three entries prove that three different handles were given.
  EXPECT_EQ(handles.size(), 3U);

  // One call opens one dialog, whatever the number of files picked. The bracketed patterns accept
  // either case of each letter, so "A.CSV" and "a.csv" both match the first.
  const auto requests = bench_.dialogs().requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].kind, "open");
  EXPECT_EQ(requests[0].title, "");
  EXPECT_TRUE(requests[0].multiple);
  ASSERT_EQ(requests[0].filters.size(), 1U);
  EXPECT_EQ(requests[0].filters[0].name, "Fontes compatíveis");
  EXPECT_EQ(requests[0].filters[0].patterns,
            (std::vector<std::string>{"*.[cC][sS][vV]", "*.[xX][lL][sS][xX]", "*.[oO][fF][xX]"}));
}

TEST_F(SelectInputs, ADismissedDialogAnswersAnEmptyList) {
  // An empty list stands for a dismissed dialog; a dialog that failed is scripted with
  // std::unexpected and ends in an error instead.
  bench_.dialogs().push_open(std::vector<fs::path>{});
  auto answer = bench_.call("select_inputs", "{}");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, json::Value(json::Array{}));
  EXPECT_EQ(state_->input_count().value(), 0U);
}

// The rows with several entries put a good path first, so an input count of zero shows that a pick
// is stored whole or not at all.
TEST_F(SelectInputs, RefusalsRegisterNothing) {
  struct Case {
    const char* name;
    bool signed_in;
    std::optional<ScriptedDialogs::Files> dialog;  // none: the dialog must not open
    shell::CallingWindow window;
    const char* code;
  };
  // One window row pairs "main" with another address and the next pairs "tour" with the ledgrove
  // address: either mismatch alone is FORBIDDEN. "/dados/" ends in a separator and so has no file
  // name. In the last row the byte C3 opens a two-byte UTF-8 sequence that "." cannot complete, so
  // the name is not valid text.
  const Case cases[] = {
      {"signed out", false, std::nullopt, testing::main_window(), "SESSION_REQUIRED"},
      {"foreign page", true, std::nullopt, testing::foreign_window("main", "http://ledgrove.localhost:8080/"),
       "FORBIDDEN"},
      {"second window", true, std::nullopt, testing::foreign_window("tour", "ledgrove://localhost/"), "FORBIDDEN"},
      {"dialog failed", true, ScriptedDialogs::Files(std::unexpected("no portal")), testing::main_window(),
       "INPUT_DIALOG_FAILED"},
      {"one remote entry", true,
       ScriptedDialogs::Files(std::vector<fs::path>{"/dados/a.csv", "sftp://host/b.csv"}), testing::main_window(),
       "INPUT_PATH_UNAVAILABLE"},
      {"one relative entry", true, ScriptedDialogs::Files(std::vector<fs::path>{"/dados/a.csv", "b.csv"}),
       testing::main_window(), "INPUT_PATH_UNAVAILABLE"},
      {"a folder's path", true, ScriptedDialogs::Files(std::vector<fs::path>{"/dados/a.csv", "/dados/"}),
       testing::main_window(), "INPUT_NAME_INVALID"},
      {"a name that is not text", true, ScriptedDialogs::Files(std::vector<fs::path>{"/dados/a.csv", "/dados/\xC3.csv"}),
       testing::main_window(), "INPUT_NAME_INVALID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = testing::new_state();
    if (c.signed_in) testing::sign_in(*state);
    CommandBench bench(state, nullptr);
    // Rows without a dialog queue nothing and expect zero requests below, which pins the order:
    // session and window are checked before a dialog opens.
    if (c.dialog) bench.dialogs().push_open(*c.dialog);
    auto answer = bench.call("select_inputs", "{}", c.window);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), c.code);
    EXPECT_EQ(bench.dialogs().requests().size(), c.dialog ? 1U : 0U);
    EXPECT_EQ(state->input_count().value(), 0U);
  }
}

// The earlier pick must survive the refusal: its handle still resolves and the count stays at 1.
TEST_F(SelectInputs, APickThatWouldPassTheStoresLimitRegistersNone) {
  bench_.dialogs().push_open(std::vector<fs::path>{"/dados/antes.csv"});
  auto before = bench_.call("select_inputs", "{}");
  ASSERT_TRUE(before.has_value());
  const std::string kept = *before->if_array()->front().find("id")->if_string();

  std::vector<fs::path> many;
  // 257 files are one more than the store's 256 places, so this pick would be refused even by an
  // empty store.
  for (int i = 0; i < 257; ++i) many.emplace_back("/dados/f" + std::to_string(i) + ".csv");
  bench_.dialogs().push_open(many);
  EXPECT_EQ(bench_.call("select_inputs", "{}").error(), "INPUT_STORE_FULL");
  EXPECT_EQ(state_->input_count().value(), 1U);
  EXPECT_EQ(state_->resolve_input_handle(kept).value(), fs::path("/dados/antes.csv"));
}

TEST_F(SelectInputs, AFilePickedBeforeIsNoRoomForANewPick) {
  // A file picked before stays in the store, preflighted or not, so it takes its place there.
  bench_.dialogs().push_open(std::vector<fs::path>{"/dados/antes.csv"});
  auto before = bench_.call("select_inputs", "{}");
  ASSERT_TRUE(before.has_value()) << before.error();
  const std::string kept = *before->if_array()->front().find("id")->if_string();

  std::vector<fs::path> many;
  // 256 files would just fit an empty store. With the one already there the total is 257, so the
  // refusal comes only from counting the earlier file.
  for (int i = 0; i < 256; ++i) many.emplace_back("/dados/f" + std::to_string(i) + ".csv");
  bench_.dialogs().push_open(many);
  EXPECT_EQ(bench_.call("select_inputs", "{}").error(), "INPUT_STORE_FULL");
  EXPECT_EQ(state_->input_count().value(), 1U);
  EXPECT_EQ(state_->resolve_input_handle(kept).value(), fs::path("/dados/antes.csv"));
}

// Reads the handles in answer order. It returns a value, so it cannot use ASSERT; it records a
// failure and returns an empty list, and callers check the size before indexing. A dismissed pick
// also gives an empty list, but without a failure.
std::vector<std::string> ids_of(const shell::CommandAnswer& answer) {
  std::vector<std::string> ids;
  if (!answer || answer->if_array() == nullptr) {
    ADD_FAILURE() << (answer ? "not a list" : answer.error());
    return ids;
  }
  for (const auto& item : *answer->if_array()) ids.push_back(*item.find("id")->if_string());
  return ids;
}

TEST_F(SelectInputs, ANewPickKeepsTheEarlierFilesInTheStore) {
  // A script may still name the earlier files by their handles, whatever the new pick brings.
  struct Case {
    const char* name;
    ScriptedDialogs::Files second;
    std::size_t count_after;
  };
  // Each row starts from two stored files. A good second pick makes 2 + 2 = 4, also when it names
  // the same two paths, since a repeated path takes new places instead of reusing the old ones.
  // Dismissed, refused and failed picks leave 2.
  const Case cases[] = {
      {"two other files", std::vector<fs::path>{"/dados/c.csv", "/dados/d.ofx"}, 4},
      {"the same two files again", std::vector<fs::path>{"/dados/a.csv", "/dados/b.csv"}, 4},
      {"the dialog closed", std::vector<fs::path>{}, 2},
      {"a refused pick", std::vector<fs::path>{"/dados/c.csv", "/dados/"}, 2},
      {"a failed dialog", std::unexpected("no portal"), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = testing::new_state();
    testing::sign_in(*state);
    CommandBench bench(state, nullptr);
    bench.dialogs().push_open(std::vector<fs::path>{"/dados/a.csv", "/dados/b.csv"});
    const auto earlier = ids_of(bench.call("select_inputs", "{}"));
    ASSERT_EQ(earlier.size(), 2U);
    // The second answer is discarded because some rows expect an error there; only the state
    // afterwards matters.
    bench.dialogs().push_open(c.second);
    (void)bench.call("select_inputs", "{}");
    EXPECT_EQ(state->resolve_input_handle(earlier[0]).value(), fs::path("/dados/a.csv"));
    EXPECT_EQ(state->resolve_input_handle(earlier[1]).value(), fs::path("/dados/b.csv"));
    EXPECT_EQ(state->input_count().value(), c.count_after);
  }
}

// Fills the store in small steps, 64 picks of 4 files making 256, so the limit is shown to hold
// over the sum of picks and not just within one.
TEST_F(SelectInputs, PicksAddUpToTheStoresLimitAndTheNextIsRefusedWithNothingPruned) {
  std::vector<std::string> picked;
  for (int pick = 0; pick < 64; ++pick) {
    std::vector<fs::path> four;
    for (int i = 0; i < 4; ++i) {
      four.emplace_back("/dados/p" + std::to_string(pick) + "-" + std::to_string(i) + ".csv");
    }
    bench_.dialogs().push_open(four);
    const auto ids = ids_of(bench_.call("select_inputs", "{}"));
    ASSERT_EQ(ids.size(), 4U) << pick;
    picked.insert(picked.end(), ids.begin(), ids.end());
  }
  EXPECT_EQ(state_->input_count().value(), 256U);
  bench_.dialogs().push_open(std::vector<fs::path>{"/dados/mais.csv"});
  EXPECT_EQ(bench_.call("select_inputs", "{}").error(), "INPUT_STORE_FULL");
  EXPECT_EQ(state_->input_count().value(), 256U);
  // Resolving all the collected handles shows that the refused pick did not push out an older file
  // to make room.
  for (const auto& handle : picked) EXPECT_TRUE(state_->resolve_input_handle(handle)) << handle;
}

// Registers a path without the command or a dialog. It counts in the same store as the picks and
// follows the same name rule, so a path ending in a separator is refused here too.
TEST_F(SelectInputs, APickedPathTakesAPlaceInTheSameStore) {
  auto handle = register_picked_path(*state_, "/dados/copia.ledgrove");
  ASSERT_TRUE(handle.has_value()) << handle.error();
  EXPECT_TRUE(is_input_handle(*handle));
  EXPECT_EQ(state_->input_count().value(), 1U);
  EXPECT_EQ(state_->resolve_input_handle(*handle).value(), fs::path("/dados/copia.ledgrove"));
  EXPECT_EQ(register_picked_path(*state_, "/dados/").error(), "INPUT_NAME_INVALID");
}

// --- the local API's export folder -------------------------------------------------------------

class SelectExportDestination : public SelectInputs {
 protected:
  // The value returned by lock() is a temporary that lasts to the end of the expression, so the
  // size is read under the lock, which is released before the next command needs it.
  std::size_t granted() { return (*state_->export_destinations()->lock())->size(); }
  TempDir dir_;
};

// Picking the same folder twice gives two different handles and two grants, so a grant belongs to
// a pick and not to a path. These handles have 43 characters, unlike the 30 of an input handle.
TEST_F(SelectExportDestination, GrantsThePickedFolderUnderANewHandle) {
  bench_.dialogs().push_folder(dir_.path());
  auto answer = bench_.call("select_local_api_export_destination", "{}");
  ASSERT_TRUE(answer.has_value()) << answer.error();
  const auto* object = answer->if_object();
  ASSERT_NE(object, nullptr);
  ASSERT_EQ(object->size(), 1U);
  const std::string handle = *object->at("handle").if_string();
  EXPECT_EQ(handle.size(), 43U);
  EXPECT_TRUE((*state_->export_destinations()->lock())->contains(handle));

  bench_.dialogs().push_folder(dir_.path());
  auto again = bench_.call("select_local_api_export_destination", "{}");
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(*again->if_object()->at("handle").if_string(), handle);
  EXPECT_EQ(granted(), 2U);

  const auto requests = bench_.dialogs().requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[0].kind, "folder");
  EXPECT_EQ(requests[0].title, "");
}

TEST_F(SelectExportDestination, ADismissedDialogAnswersNull) {
  // nullopt is the dismissed folder dialog. The answer is null here, where the file command
  // answers an empty list.
  bench_.dialogs().push_folder(std::nullopt);
  auto answer = bench_.call("select_local_api_export_destination", "{}");
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->is_null());
  EXPECT_EQ(granted(), 0U);
}

TEST_F(SelectExportDestination, RefusalsRecordNothing) {
  struct Case {
    const char* name;
    bool signed_in;
    std::optional<ScriptedDialogs::One> dialog;
    shell::CallingWindow window;
    const char* code;
  };
  // The "a parent step" row goes out of the temporary folder and back into it, so it names a
  // folder that exists; it is refused for its ".." and not for being missing.
  const Case cases[] = {
      {"signed out", false, std::nullopt, testing::main_window(), "SESSION_REQUIRED"},
      {"foreign page", true, std::nullopt, testing::foreign_window("main", "https://localhost/"), "FORBIDDEN"},
      {"dialog failed", true, ScriptedDialogs::One(std::unexpected("no portal")), testing::main_window(),
       "EXPORT_DIALOG_FAILED"},
      {"remote folder", true, ScriptedDialogs::One(fs::path("smb://server/share")), testing::main_window(),
       "EXPORT_DESTINATION_UNAVAILABLE"},
      {"missing folder", true, ScriptedDialogs::One(dir_.path() / "missing"), testing::main_window(),
       "EXPORT_DESTINATION_UNAVAILABLE"},
      {"a parent step", true, ScriptedDialogs::One(dir_.path() / ".." / dir_.path().filename()), testing::main_window(),
       "EXPORT_DESTINATION_UNAVAILABLE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture's own state is already signed in, so the signed-out row needs a new one, and the
    // others get a grant count that starts at zero.
    auto state = testing::new_state();
    if (c.signed_in) testing::sign_in(*state);
    CommandBench bench(state, nullptr);
    if (c.dialog) bench.dialogs().push_folder(*c.dialog);
    auto answer = bench.call("select_local_api_export_destination", "{}", c.window);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), c.code);
    EXPECT_EQ(bench.dialogs().requests().size(), c.dialog ? 1U : 0U);
    EXPECT_EQ((*state->export_destinations()->lock())->size(), 0U);
  }
}

}  // namespace
}  // namespace ledgrove::desktop::commands
