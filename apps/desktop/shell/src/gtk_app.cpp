// The GTK side of the program: window, web view, custom scheme, command bridge, dialogs, tray.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <pthread.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "ledgrove/contracts/json_read.hpp"
#include "ledgrove/contracts/json_write.hpp"
#include "ledgrove/desktop/commands/activity.hpp"
#include "ledgrove/desktop/commands/backup.hpp"
#include "ledgrove/desktop/commands/end_waits.hpp"
#include "ledgrove/desktop/commands/tour.hpp"
#include "ledgrove/desktop/core/live_threads.hpp"
#include "ledgrove/desktop/core/pools.hpp"
#include "command_wiring.hpp"
#include "ledgrove/account/testimonials.hpp"
#include "ledgrove/desktop/shell/activation_server.hpp"
#include "ledgrove/desktop/shell/app.hpp"
#include "ledgrove/desktop/shell/gtk_dialogs.hpp"
#include "ledgrove/desktop/frame/dispatcher.hpp"
#include "ledgrove/desktop/shell/instance_guard.hpp"
#include "ledgrove/desktop/shell/logged_opener.hpp"
#include "ledgrove/desktop/shell/page_painting.hpp"
#include "ledgrove/desktop/shell/placement.hpp"
#include "ledgrove/desktop/frame/runtime.hpp"
#include "ledgrove/desktop/shell/scripted_dialogs.hpp"
#include "ledgrove/desktop/shell/termination_cleanup.hpp"
#include "ledgrove/desktop/shell/title_bar_drag.hpp"
#include "ledgrove/desktop/shell/tray.hpp"
#include "ledgrove/desktop/state/desktop_state.hpp"
#include "ledgrove/desktop/updater/release_manifest.hpp"
#include "ledgrove/desktop/updater/update_state.hpp"
#include "ledgrove/platform/known_folders.hpp"
#include "ledgrove/platform/private_folder.hpp"
#include "ledgrove/vault/workspace.hpp"

#if !defined(LEDGROVE_SHELL_AUTOMATION)
#define LEDGROVE_SHELL_AUTOMATION 0
#endif

namespace ledgrove::desktop::shell {
namespace {

using TestimonialGuard = account::TestimonialGuard;

// --- main-thread hand-off --------------------------------------------------------------------

gboolean run_posted(gpointer data) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(data));
  (*fn)();
  return G_SOURCE_REMOVE;
}

bool post_to_main(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)), nullptr);
  return true;
}

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()) != 0; }

// Runs fn on the main thread and waits for its value (directly when already there).
template <class R>
R run_on_main(std::function<R()> fn) {
  if (on_main_thread()) return fn();
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  post_to_main([promise, fn = std::move(fn)] { promise->set_value(fn()); });
  return future.get();
}

// --- the program's state -----------------------------------------------------------------------

// What opening the workspace gave: its folder and store, or the setup failure's code.
struct OpenedWorkspace {
  std::filesystem::path data_folder;
  std::shared_ptr<vault::Vault> vault;
  std::string failure;
};

struct App {
  ApplicationContext context;
  bool automation = false;
  std::optional<std::filesystem::path> socket;
  // The activation socket's file once this instance serves it; removed on the way out.
  std::shared_ptr<ActivationSocketFile> socket_file;
  GtkWidget* window = nullptr;
  // Mirrors the window's visibility for the updater's tasks, which may not call GTK.
  std::atomic<bool> window_hidden{true};
  WebKitWebView* view = nullptr;
  // How the page is painted, chosen once at start (see `announce_page_painting`).
  PagePainting painting = PagePainting::Composited;
  std::shared_ptr<ManagedStates> states = std::make_shared<ManagedStates>();
  std::shared_ptr<CommandRegistry> registry = std::make_shared<CommandRegistry>();
  std::unique_ptr<Dispatcher> dispatcher;
  std::shared_ptr<vault::Vault> vault;
  // The workspace being opened while GTK and the web view start (see `start_opening_workspace`).
  std::future<OpenedWorkspace> opening;
  GtkWidget* status_item = nullptr;
  AppIndicator* indicator = nullptr;
  // The folder of the tray icon's picture once this instance made it; removed on the way out.
  std::optional<std::filesystem::path> tray_folder;
  std::function<StagedInstallOutcome(StagedInstallTrigger)> install_staged_update_now;
  // The commands' blocking pool, whose threads the exit ends once every task is done.
  std::shared_ptr<BlockingPool> pool;
  // The backups whose recovery keys the person has not kept yet (none before the setup step).
  std::shared_ptr<commands::UnkeptBackups> unkept_backups;
  int exit_code = 0;
};

App* app = nullptr;

CallingWindow calling_window() {
  const gchar* uri = app->view != nullptr ? webkit_web_view_get_uri(app->view) : nullptr;
  return {std::string(app->context.window.label), uri != nullptr ? uri : ""};
}

bool is_local_page(std::string_view url) { return is_trusted_app_origin(url); }

// --- window placement and events ---------------------------------------------------------------

std::expected<void, std::string> fit_main_window() {
  GtkWindow* window = GTK_WINDOW(app->window);
  gtk_widget_realize(app->window);
  GdkDisplay* display = gtk_widget_get_display(app->window);
  GdkWindow* gdk_window = gtk_widget_get_window(app->window);
  if (display == nullptr || gdk_window == nullptr) return std::unexpected("no display for the window");
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(display, gdk_window);
  if (monitor == nullptr) return {};
  GdkRectangle area{};
  gdk_monitor_get_geometry(monitor, &area);  // logical pixels
  const int scale = gdk_monitor_get_scale_factor(monitor);
  const LogicalSize size = fit_size(double(area.width) * scale, double(area.height) * scale, scale);
  const int width = static_cast<int>(size.width + 0.5);
  const int height = static_cast<int>(size.height + 0.5);
  gtk_window_resize(window, width, height);
  gtk_window_move(window, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
  return {};
}

void show_main_window() {
  if (app == nullptr || app->window == nullptr) return;
  GtkWindow* window = GTK_WINDOW(app->window);
  gtk_window_deiconify(window);
  gtk_widget_show_all(app->window);
  app->window_hidden.store(false);
  gtk_window_present(window);
}

// Engaged time is counted only while the window has the keyboard focus.
void note_focus(bool focused) {
  if (auto tracking = app->states->get<commands::ActivityTracking>(state_names::kActivityTracker)) {
    tracking->tracker().note_window_focus(focused);
  }
}

gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer) {
  // Closing only hides: the program goes on in the tray.
  note_focus(false);
  gtk_widget_hide(widget);
  app->window_hidden.store(true);
  // An unattended install waits its whole quiet time again from here.
  if (auto gate = app->states->get<StagedInstallState>(state_names::kInstallGate)) gate->clear_guarded_slot();
  return TRUE;
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer) {
  note_focus(true);
  return FALSE;
}

// The title bar's drag (see title_bar_drag.hpp), fed from the web view's pointer events, which
// the page gets all the same. Main thread only.
TitleBarDrag title_bar_drag;

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer) {
  note_focus(false);
  // A window without the focus may never see the release of a press it saw.
  title_bar_drag.cancel();
  return FALSE;
}

gboolean on_view_press(GtkWidget*, GdkEventButton* event, gpointer) {
  if (event->type == GDK_BUTTON_PRESS) title_bar_drag.pressed(event->button, {event->x_root, event->y_root});
  else if (event->type == GDK_2BUTTON_PRESS) title_bar_drag.pressed_twice();
  return FALSE;
}

gboolean on_view_release(GtkWidget*, GdkEventButton* event, gpointer) {
  title_bar_drag.released(event->button);
  return FALSE;
}

gboolean on_view_motion(GtkWidget* view, GdkEventMotion* event, gpointer) {
  if (!title_bar_drag.armed()) return FALSE;
  gint threshold = 0;
  g_object_get(gtk_widget_get_settings(view), "gtk-dnd-drag-threshold", &threshold, nullptr);
  const auto start = title_bar_drag.moved({event->x_root, event->y_root}, (event->state & GDK_BUTTON1_MASK) != 0,
                                          threshold);
  if (start) {
    // The motion's own time: the window manager takes the pointer over from the grab of that press.
    gtk_window_begin_move_drag(GTK_WINDOW(app->window), static_cast<gint>(start->button),
                               static_cast<gint>(std::lround(start->from.x)),
                               static_cast<gint>(std::lround(start->from.y)), event->time);
  }
  return FALSE;
}

gboolean on_view_grab_broken(GtkWidget*, GdkEvent*, gpointer) {
  title_bar_drag.cancel();
  return FALSE;
}

class GtkWindowControl final : public WindowControl {
 public:
  bool request_close() override {
    gtk_window_close(GTK_WINDOW(app->window));
    return true;
  }
  bool minimize() override {
    gtk_window_iconify(GTK_WINDOW(app->window));
    return true;
  }
  // Arms the drag on the press that is down; the move begins once the pointer has moved far
  // enough (`on_view_motion`). A request that finds the press ended has nothing left to move: it
  // is no failure.
  bool start_drag() override {
    title_bar_drag.arm();
    return true;
  }
  std::optional<bool> is_maximized() override { return gtk_window_is_maximized(GTK_WINDOW(app->window)) != 0; }
  bool set_maximized(bool maximized) override {
    if (maximized) gtk_window_maximize(GTK_WINDOW(app->window));
    else gtk_window_unmaximize(GTK_WINDOW(app->window));
    return true;
  }
};

// --- dialogs and the opener --------------------------------------------------------------------

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& p : f.patterns) gtk_file_filter_add_pattern(filter, p.c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

std::vector<std::filesystem::path> run_chooser(GtkFileChooserNative* native) {
  std::vector<std::filesystem::path> chosen;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(native)) == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(native));
    for (GSList* f = files; f != nullptr; f = f->next) {
      chosen.emplace_back(static_cast<char*>(f->data));
      g_free(f->data);
    }
    g_slist_free(files);
  }
  g_object_unref(native);
  return chosen;
}

class GtkDialogProvider final : public DialogProvider {
 public:
  std::expected<std::vector<std::filesystem::path>, std::string> open_files(const std::string& title,
                                                                            const std::vector<FileFilter>& filters,
                                                                            bool multiple) override {
    return run_on_main<std::vector<std::filesystem::path>>([&] {
      GtkFileChooserNative* native = gtk_file_chooser_native_new(title.c_str(), GTK_WINDOW(app->window),
                                                                 GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
      gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(native), multiple);
      add_filters(GTK_FILE_CHOOSER(native), filters);
      return run_chooser(native);
    });
  }
  std::expected<std::optional<std::filesystem::path>, std::string> save_file(
      const std::string& title, const std::string& default_name, const std::vector<FileFilter>& filters) override {
    auto chosen = run_on_main<std::vector<std::filesystem::path>>([&] {
      GtkFileChooserNative* native = gtk_file_chooser_native_new(title.c_str(), GTK_WINDOW(app->window),
                                                                 GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
      gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(native), default_name.c_str());
      gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(native), TRUE);
      add_filters(GTK_FILE_CHOOSER(native), filters);
      return run_chooser(native);
    });
    if (chosen.empty()) return std::optional<std::filesystem::path>();
    return std::optional<std::filesystem::path>(chosen.front());
  }
  std::expected<std::optional<std::filesystem::path>, std::string> pick_folder(const std::string& title) override {
    auto chosen = run_on_main<std::vector<std::filesystem::path>>([&] {
      GtkFileChooserNative* native = gtk_file_chooser_native_new(
          title.c_str(), GTK_WINDOW(app->window), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
      return run_chooser(native);
    });
    if (chosen.empty()) return std::optional<std::filesystem::path>();
    return std::optional<std::filesystem::path>(chosen.front());
  }
};

class GtkShellOpener final : public ShellOpener {
 public:
  bool open_url(const std::string& url) override {
    return run_on_main<bool>([&] { return g_app_info_launch_default_for_uri(url.c_str(), nullptr, nullptr) != 0; });
  }
  bool reveal(const std::filesystem::path& file) override {
    gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
    if (uri == nullptr) return false;
    bool shown = false;
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      const gchar* items[] = {uri, nullptr};
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
          "ShowItems", g_variant_new("(^ass)", items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (reply != nullptr) {
        shown = true;
        g_variant_unref(reply);
      }
      g_object_unref(bus);
    }
    g_free(uri);
    return shown || open_url(std::string("file://") + file.parent_path().string());
  }
};

// --- the custom scheme -------------------------------------------------------------------------

void serve_scheme(WebKitURISchemeRequest* request, gpointer) {
  const gchar* uri = webkit_uri_scheme_request_get_uri(request);
  const std::string prefix = std::string(kAppScheme) + "://" + std::string(kAppHost);
  std::string_view u = uri != nullptr ? uri : "";
  const bool our_host = u.substr(0, prefix.size()) == prefix &&
                        (u.size() == prefix.size() || u[prefix.size()] == '/' || u[prefix.size()] == ':');
  std::optional<WebResponse> response;
  if (our_host) {
    const gchar* path = webkit_uri_scheme_request_get_path(request);
    response = serve_web_file(*app->context.web_files, path != nullptr ? path : "/", kContentSecurityPolicy);
  }
  if (!response) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* body = new std::string(std::move(response->body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* reply = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_content_type(reply, response->content_type.c_str());
  webkit_uri_scheme_response_set_status(reply, 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", response->content_type.c_str());
  if (response->content_security_policy) {
    soup_message_headers_append(headers, "Content-Security-Policy", response->content_security_policy->c_str());
  }
  webkit_uri_scheme_response_set_http_headers(reply, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, reply);
  g_object_unref(reply);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// --- the command bridge ------------------------------------------------------------------------

// The page's entry point: window.__LEDGROVE_IPC__.invoke(name, args, options) answers the command's
// value or rejects with its bare text.
constexpr const char* kBridgeScript = R"JS((() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const ipc = handlers && handlers.ipc;
  if (!ipc) return;
  const post = ipc.postMessage.bind(ipc);
  const invoke = (name, args, options) => {
    void options;
    let message;
    try {
      message = JSON.stringify({ name: String(name), args: args === undefined || args === null ? {} : args });
    } catch (e) {
      return Promise.reject('COMMAND_ARGUMENTS_UNREADABLE');
    }
    // The program answers every call with a text that comes as the message's failure (see
    // `answer_call`); a call that settles otherwise was not answered by the program.
    return post(message).then(() => {
      throw 'COMMAND_ANSWER_MISSING';
    }, (failure) => {
      let answer = null;
      try {
        answer = JSON.parse(failure && typeof failure.message === 'string' ? failure.message : '');
      } catch (e) {
        answer = null;
      }
      if (answer === null || typeof answer !== 'object' || typeof answer.ok !== 'boolean') {
        throw 'COMMAND_ANSWER_MISSING';
      }
      if (answer.ok) return answer.value;
      throw answer.error;
    });
  };
  Object.defineProperty(window, '__LEDGROVE_IPC__', {
    value: Object.freeze({ invoke }), writable: false, enumerable: false, configurable: false,
  });
})();)JS";

// The page's calls waiting for their answers. WebKit hands each message over as a value of a
// JavaScript context of the program's side that it keeps while messages come and lets go by
// itself after a few idle seconds, making a new one for the next message. A call that kept that
// context and made its answer's value in it after the swap left a broken string in the engine:
// the program crashed where the context was torn down (inside the engine, on the main thread).
// So the message's text is taken at once and nothing of the context is kept: a call keeps only
// WebKit's reply handle, and its answer goes back as text through
// `webkit_script_message_reply_return_error_message`, the one reply that needs no value of ours.
// The handles are kept, answered and let go on the main thread alone.
struct WaitingCalls {
  std::uint64_t next = 1;
  std::unordered_map<std::uint64_t, WebKitScriptMessageReply*> replies;
};
WaitingCalls waiting_calls;

std::string answer_text(const CommandAnswer& answer) {
  json::Object out;
  out.emplace("ok", json::Value(answer.has_value()));
  if (answer) out.emplace("value", *answer);
  else out.emplace("error", json::Value(answer.error()));
  return contracts::json::to_json(json::Value(std::move(out)));
}

// Main thread only. Answers the call and lets its handle go; an answer for a call no longer
// waiting (answered on the way out) is dropped.
void answer_call(std::uint64_t id, const std::string& text) {
  auto found = waiting_calls.replies.find(id);
  if (found == waiting_calls.replies.end()) return;
  WebKitScriptMessageReply* reply = found->second;
  waiting_calls.replies.erase(found);
  webkit_script_message_reply_return_error_message(reply, text.c_str());
  webkit_script_message_reply_unref(reply);
}

// Once the loop has ended, answers that come from tasks are posted to a loop that no longer
// runs: the calls still waiting are answered here, on the way out, and their handles let go.
void answer_waiting_calls_at_exit() {
  const std::string text = answer_text(std::unexpected(std::string("the program is closing")));
  while (!waiting_calls.replies.empty()) answer_call(waiting_calls.replies.begin()->first, text);
}

gboolean on_ipc_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
  const std::uint64_t id = waiting_calls.next++;
  waiting_calls.replies.emplace(id, webkit_script_message_reply_ref(reply));
  auto answer_now = [id](std::string text) { answer_call(id, answer_text(std::unexpected(std::move(text)))); };
  if (!jsc_value_is_string(message)) {
    answer_now("the command message is not readable");
    return TRUE;
  }
  gchar* raw = jsc_value_to_string(message);
  const std::string text = raw != nullptr ? raw : "";
  g_free(raw);
  auto parsed = contracts::json::read_strict_json(text);
  const json::Value* name = parsed ? parsed->find("name") : nullptr;
  if (!parsed || name == nullptr || !name->is_string()) {
    answer_now("the command message is not readable");
    return TRUE;
  }
  const json::Value* args = parsed->find("args");
  CallingWindow window = calling_window();
  const CallOrigin origin{window.label, window.label, is_local_page(window.url)};
  if (auto refused = app->context.authority->check(*name->if_string(), origin)) {
    answer_now(*refused);
    return TRUE;
  }
  InvokeCall call;
  call.name = *name->if_string();
  call.args = args != nullptr ? *args : json::Value(json::Object{});
  call.window = std::move(window);
  call.resolve = [id](CommandAnswer answer) {
    std::string text = answer_text(answer);
    if (on_main_thread()) {
      answer_call(id, text);
    } else {
      post_to_main([id, text = std::move(text)] { answer_call(id, text); });
    }
  };
  const std::string called = call.name;
  if (!app->dispatcher->dispatch(std::move(call))) answer_now(command_not_found(called));
  return TRUE;
}

// Only the program's own pages load in the main frame; mail addresses go to the mail program.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* action_decision = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(action_decision);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const gchar* uri = webkit_uri_request_get_uri(request);
  std::string_view target = uri != nullptr ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_local_page(target)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  if (target.substr(0, 7) == "mailto:" && webkit_navigation_action_is_user_gesture(action)) {
    g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

std::string start_page() { return std::string(kDevelopmentBuild ? kDevelopmentUrl : kAppStartUrl); }

// The page's own process can end under the program: the web engine crashed, or ended it for the
// memory it took. WebKitGTK then leaves the window blank and says nothing, so the program says why
// on standard error and loads its page again: the person gets a working window back, and what the
// native side holds (the session, a run) is as it was. A page that keeps ending is loaded again at
// most kMaxPageReloads times in any kPageReloadWindowUs, counted over the last reloads (not from a
// first death), so that a page which cannot live does not spin. Past that bound the window stays
// blank, with no title bar (the page draws it), until the person asks for it: "Abrir" in the tray
// and a second start load the page again.
constexpr std::size_t kMaxPageReloads = 3;
constexpr gint64 kPageReloadWindowUs = 60 * G_USEC_PER_SEC;

struct PageLife {
  std::deque<gint64> reloads;  // the monotonic times of the automatic reloads, oldest first
  bool ended = false;          // the page's process ended and the page was not loaded again
};
PageLife page_life;  // main thread only

const char* termination_name(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "exceeded_memory_limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return "terminated_by_api";
  }
  return "unknown";
}

// A view whose page process is gone goes on showing the dead page's last picture, its title bar
// and buttons with it, and takes clicks that nothing answers. Past the bound the view is hidden, so
// that the window shows only its own empty background, and not shown again by the window being
// shown ("Sair" waiting for a key brings the window forward) until the page is loaded again.
void leave_window_blank() {
  GtkWidget* view = GTK_WIDGET(app->view);
  gtk_widget_set_no_show_all(view, TRUE);
  gtk_widget_hide(view);
}

void load_page_again() {
  page_life.ended = false;
  GtkWidget* view = GTK_WIDGET(app->view);
  gtk_widget_set_no_show_all(view, FALSE);
  gtk_widget_show(view);
  webkit_web_view_load_uri(app->view, start_page().c_str());
}

// The page that showed a backup's recovery key, or was to show it, is gone with its process, and
// the key with it: the backup could never be opened, so it goes (one still being written once it
// is done), and the page loaded next reads why from the backup's status.
void remove_backups_the_page_held() {
  if (app->unkept_backups && app->unkept_backups->page_ended()) {
    std::fputs("warning: BACKUP_NOT_KEPT: the page ended before the backup's recovery key was kept; the backup is "
               "removed\n", stderr);
  }
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
  remove_backups_the_page_held();
  const gint64 now = g_get_monotonic_time();
  while (!page_life.reloads.empty() && now - page_life.reloads.front() >= kPageReloadWindowUs) {
    page_life.reloads.pop_front();
  }
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || page_life.reloads.size() >= kMaxPageReloads) {
    page_life.ended = true;
    leave_window_blank();
    std::fprintf(stderr, "error: PAGE_PROCESS_ENDED %s\n", termination_name(reason));
    return;
  }
  page_life.reloads.push_back(now);
  std::fprintf(stderr, "warning: PAGE_PROCESS_ENDED %s: the page is loaded again\n", termination_name(reason));
  load_page_again();
}

// The person asked for the window ("Abrir", a second start): a page left ended past the bound is
// loaded again. This is not one of the automatic reloads the bound counts.
void show_main_window_with_page() {
  show_main_window();
  if (page_life.ended) {
    std::fputs("warning: PAGE_PROCESS_ENDED: the page is loaded again on request\n", stderr);
    load_page_again();
  }
}

// A page loaded anew in a process that lives on (a reload) has let go of what the page before
// held, a backup's key with it. Once the new page has replaced it, why that backup went is the new
// page's to read: the page that was going, still running until then, may not take it.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  static bool first = true;
  if (event == WEBKIT_LOAD_COMMITTED && app->unkept_backups) app->unkept_backups->page_loaded();
  if (event != WEBKIT_LOAD_STARTED) return;
  if (std::exchange(first, false)) return;
  remove_backups_the_page_held();
}

#if LEDGROVE_SHELL_AUTOMATION
WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer) { return app->view; }
void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "ledgrove_desktop");
  webkit_application_info_set_version(info, 0, 2, 7);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), nullptr);
}
#endif

void build_window() {
  const MainWindowRecord& record = app->context.window;
  const auto& icon = *app->context.window_icon;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, kIconSize, kIconSize,
                                               kIconSize * 4, nullptr, nullptr);
  gtk_window_set_default_icon(pixbuf);
  g_object_unref(pixbuf);

  app->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(app->window);
  gtk_window_set_title(window, std::string(record.title).c_str());
  gtk_window_set_decorated(window, record.decorations);
  gtk_window_set_resizable(window, record.resizable);
  gtk_window_set_default_size(window, record.width, record.height);
  GdkGeometry hints{};
  hints.min_width = record.min_width;
  hints.min_height = record.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gtk_window_set_role(window, "main");
  g_signal_connect(app->window, "delete-event", G_CALLBACK(on_delete), nullptr);
  g_signal_connect(app->window, "focus-in-event", G_CALLBACK(on_focus_in), nullptr);
  g_signal_connect(app->window, "focus-out-event", G_CALLBACK(on_focus_out), nullptr);
  g_signal_connect(app->window, "hide", G_CALLBACK(+[](GtkWidget*, gpointer) { title_bar_drag.cancel(); }), nullptr);

  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(context, std::string(kAppScheme).c_str(), serve_scheme, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kAppScheme).c_str());
  // The page is written in Brazilian Portuguese, and WebKit draws its form controls (the order and
  // names of a date field's parts) in the user's preferred language, not in the page's: left to the
  // system, an English desktop would show the bank window's dates month first.
  constexpr const char* kPageLanguages[] = {"pt-BR", nullptr};
  webkit_web_context_set_preferred_languages(context, kPageLanguages);
#if LEDGROVE_SHELL_AUTOMATION
  if (app->automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
  }
#endif

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* bridge = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
#if LEDGROVE_SHELL_AUTOMATION
  // Under automation the page keeps every error it meets where the tests read it (WebKit writes
  // no console of an ephemeral session anywhere): console.error, uncaught exceptions and
  // rejections, resources that fail to load and content the policy refuses.
  constexpr const char* kErrorWatch = R"JS((() => {
  const seen = [];
  Object.defineProperty(window, '__LEDGROVE_PAGE_ERRORS__', { value: seen, enumerable: false });
  const note = (kind, text) => seen.push(kind + ': ' + String(text));
  const error = console.error.bind(console);
  console.error = (...args) => { note('console.error', args.map(String).join(' ')); error(...args); };
  window.addEventListener('error', (e) => {
    if (e.target && e.target !== window) note('resource', e.target.src || e.target.href || e.target.tagName);
    else note('exception', e.message + ' at ' + e.filename + ':' + e.lineno);
  }, true);
  window.addEventListener('unhandledrejection', (e) =>
    note('rejection', e.reason instanceof Error ? e.reason.name + ': ' + e.reason.message : e.reason));
  document.addEventListener('securitypolicyviolation', (e) => note('refused', e.violatedDirective + ' ' + e.blockedURI));
})();)JS";
  if (app->automation) {
    WebKitUserScript* watch = webkit_user_script_new(kErrorWatch, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, watch);
    webkit_user_script_unref(watch);
  }
#endif
  g_signal_connect(content, "script-message-with-reply-received::ipc", G_CALLBACK(on_ipc_message), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "ipc", nullptr);

  app->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                           content, "is-controlled-by-automation", app->automation ? TRUE : FALSE,
                                           nullptr));
  g_object_unref(content);
  g_object_unref(context);
  WebKitSettings* settings = webkit_web_view_get_settings(app->view);
  if (app->painting == PagePainting::WithoutCompositing) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, kDevelopmentBuild);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  g_signal_connect(app->view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(app->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
  g_signal_connect(app->view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(app->view, "button-press-event", G_CALLBACK(on_view_press), nullptr);
  g_signal_connect(app->view, "button-release-event", G_CALLBACK(on_view_release), nullptr);
  g_signal_connect(app->view, "motion-notify-event", G_CALLBACK(on_view_motion), nullptr);
  g_signal_connect(app->view, "grab-broken-event", G_CALLBACK(on_view_grab_broken), nullptr);
  gtk_container_add(GTK_CONTAINER(app->window), GTK_WIDGET(app->view));
  webkit_web_view_load_uri(app->view, start_page().c_str());
}

// --- tray --------------------------------------------------------------------------------------

std::shared_ptr<RunControl> run_control() { return app->states->get<RunControl>(state_names::kRunControl); }

void set_status_text(const std::string& text) {
  // From any thread; the menu changes on the main thread and nobody waits for it.
  post_to_main([text] {
    if (app->status_item != nullptr) gtk_menu_item_set_label(GTK_MENU_ITEM(app->status_item), text.c_str());
  });
}

void refresh_tray_status() {
  if (auto control = run_control()) set_status_text(tray_status_text(*control, app->unkept_backups.get()));
}

// "Sair" while a backup's recovery key is not kept yet and the page shows it (or is to show it,
// once the backup is written) waits for the person to keep it: each "Sair" brings the window
// forward (also after it was closed to the tray meanwhile), and the page, which asks the backup's
// status while it makes a backup or shows its key, brings "Backup portátil" with the key into
// view and says why the program is still open; the tray's status line says the program is
// closing. A backup that fails lets the quit go on at once, and so does one
// whose key went to a script: nobody is shown a key to keep, and the exit path takes it away.
QuitHold quit_waits_for_backup_key() {
  return backup_key_hold(app->unkept_backups, [] {
    post_to_main([] {
      show_main_window();
      refresh_tray_status();
    });
  });
}

// Runs on the main thread. The tray's quit and the exit after an installer hand-off may both
// ask; the first one ends the loop.
void exit_program(int code) {
  static bool asked = false;
  if (std::exchange(asked, true)) return;
  // From here on the exit waits for its threads: none of them waits on a stalled folder past the
  // end's bound. Held until the process is gone.
  static const commands::EndWaits::Hold exiting = commands::end_waits().hold();
  request_shutdown();
  app->exit_code = code;
  gtk_main_quit();
}

void on_tray_item(GtkMenuItem*, gpointer data) {
  const std::string_view id = static_cast<const char*>(data);
  if (id == "show-main") {
    show_main_window_with_page();
    refresh_tray_status();
  } else if (id == "stop-active-run") {
    spawn_task("tray-stop", [] { stop_active_run(run_control().get(), set_status_text); });
  } else if (id == "quit-after-stop") {
    spawn_task("tray-quit", [] {
      // While this quit waits, work held by a person's folder past the end's bound is given up.
      const auto waiting = commands::end_waits().hold();
      // A staged update may be installed on the way out; after a hand-off the installer's exit
      // task ends the program 200 ms later, so the quit ends here.
      auto control = run_control();
      if (quit_program(app->install_staged_update_now, control.get(), set_status_text, {}, quit_waits_for_backup_key()) ==
          QuitResult::Exit) {
        post_to_main([] { exit_program(0); });
      }
    });
  } else if (id == "run-status") {
    refresh_tray_status();
  }
}

// The tray shows the window icon itself. The icon theme holds the program's icon only once it is
// installed, so the picture is written where the desktop's tray host can read it (a folder of this
// user's alone) and the tray names that file; without such a folder it names the theme's icon.
// The folder is this instance's own, named as its activation socket is: an instance over another
// data folder (an installed program beside a test one) keeps its picture when this one ends.
std::optional<std::filesystem::path> write_tray_icon() {
  if (!app->context.window_icon) return std::nullopt;
  const std::filesystem::path folder = tray_icon_folder_path();
  if (!platform::create_private_folder(folder)) return std::nullopt;
  app->tray_folder = folder;
  const std::filesystem::path file = folder / (std::string(kIdentifier) + ".png");
  const std::filesystem::path partial = folder / (std::string(kIdentifier) + ".png.partial");
  // Known to be ours only now that it is a private folder of this user: a termination signal
  // takes it away from here on, as the exit does.
  for (const auto& inside : {file, partial}) (void)remove_at_termination(inside, TerminationRemoval::File);
  (void)remove_at_termination(folder, TerminationRemoval::Folder);
  const auto& icon = *app->context.window_icon;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, kIconSize, kIconSize,
                                               kIconSize * 4, nullptr, nullptr);
  GError* error = nullptr;
  bool saved = gdk_pixbuf_save(pixbuf, partial.c_str(), "png", &error, nullptr) != FALSE;
  g_object_unref(pixbuf);
  if (error != nullptr) g_error_free(error);
  std::error_code moved;
  if (saved) std::filesystem::rename(partial, file, moved);
  if (!saved || moved) {
    std::filesystem::remove(partial, moved);
    return std::nullopt;
  }
  return file;
}

std::expected<void, std::string> build_tray() {
  GtkWidget* menu = gtk_menu_new();
  for (const auto& item : kTrayItems) {
    GtkWidget* widget = gtk_menu_item_new_with_label(std::string(item.text).c_str());
    gtk_widget_set_sensitive(widget, item.enabled);
    gtk_widget_set_name(widget, std::string(item.id).c_str());
    g_signal_connect(widget, "activate", G_CALLBACK(on_tray_item), const_cast<char*>(item.id.data()));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    if (item.id == "run-status") app->status_item = widget;
  }
  gtk_widget_show_all(menu);
  // Opening the menu is the icon event the platform delivers: it refreshes the status line.
  g_signal_connect(menu, "show", G_CALLBACK(+[](GtkWidget*, gpointer) { refresh_tray_status(); }), nullptr);
  const std::string icon = write_tray_icon().value_or(std::filesystem::path(kIdentifier)).string();
  app->indicator = app_indicator_new(std::string(kTrayId).c_str(), icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (app->indicator == nullptr) return std::unexpected("TRAY_UNAVAILABLE");
  app_indicator_set_title(app->indicator, std::string(kTrayTooltip).c_str());
  app_indicator_set_menu(app->indicator, GTK_MENU(menu));
  app_indicator_set_status(app->indicator, APP_INDICATOR_STATUS_ACTIVE);
  if (auto control = run_control()) control->install_status_hook([] { refresh_tray_status(); });
  return {};
}

// The way out of every path that ends the process once the activation socket may exist: the
// socket's file and the tray icon's folder, both in the runtime folder, go.
void remove_runtime_files() {
  if (app->socket_file) app->socket_file->remove();
  if (app->tray_folder) {
    std::error_code ignored;
    std::filesystem::remove_all(*app->tray_folder, ignored);
  }
}

// --- start-up failure --------------------------------------------------------------------------

[[noreturn]] void fatal_setup_failure(const std::string& code) {
  std::fprintf(stderr, "error: %s\n", code.c_str());
  std::fflush(stderr);
  GtkWidget* dialog = gtk_message_dialog_new(app->window != nullptr && gtk_widget_get_visible(app->window)
                                                 ? GTK_WINDOW(app->window) : nullptr,
                                             GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE,
                                             "O Ledgrove não pôde ser iniciado.");
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "Código: %s", code.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), std::string(kMainWindow.title).c_str());
#if LEDGROVE_SHELL_AUTOMATION
  // Tests read the dialog and let it close by itself after the given time.
  if (const char* ms = std::getenv("LEDGROVE_TEST_DIALOG_CLOSE_MS")) {
    g_timeout_add(static_cast<guint>(std::atoi(ms)), +[](gpointer d) -> gboolean {
      gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CLOSE);
      return G_SOURCE_REMOVE;
    }, dialog);
  }
#endif
  gtk_dialog_run(GTK_DIALOG(dialog));
  remove_runtime_files();
  std::_Exit(101);
}

// --- setup step --------------------------------------------------------------------------------

// Opening the workspace reads its key and derives the cipher key, which takes a noticeable part
// of a second. It needs nothing of GTK, so it runs on its own thread while GTK starts and the web
// view launches its processes; the setup step waits for it where it used to open it and reports a
// failure there, after the window exists.
std::future<OpenedWorkspace> start_opening_workspace() {
  return std::async(std::launch::async, [] {
    OpenedWorkspace out;
    auto roaming = platform::roaming_app_data();
    if (!roaming) {
      out.failure = "APP_DATA_UNAVAILABLE";
      return out;
    }
    out.data_folder = *roaming / std::string(kIdentifier);
    auto folder = vault::prepare_workspace_folder(out.data_folder);
    if (!folder) {
      out.failure = std::string(folder.error().text());
      return out;
    }
    auto opened = vault::open_or_create_workspace(*folder);
    if (!opened) {
      out.failure = std::string(opened.error().text());
      return out;
    }
    out.vault = std::make_shared<vault::Vault>(std::move(*opened));
    return out;
  });
}

void setup_app() {
  if (!instance_guard_held()) std::_Exit(0);
  if (app->socket) {
    auto socket = std::make_shared<ActivationSocketFile>(*app->socket);
    socket->remove_on_termination_signals();
    app->socket_file = socket;
    spawn_task("activation", [socket] {
      (void)serve_activation_socket(socket, [] {
        if (is_shutting_down()) return false;
        return post_to_main([] { show_main_window_with_page(); });
      });
    });
  } else {
    std::fputs("error: INSTANCE_ENDPOINT_UNAVAILABLE\n", stderr);
  }
  if (auto placed = fit_main_window(); !placed) {
    std::fprintf(stderr, "warning: main window resize skipped: %s\n", placed.error().c_str());
  }
  show_main_window();

  OpenedWorkspace opened = app->opening.get();
  if (!opened.failure.empty()) fatal_setup_failure(opened.failure);
  const std::filesystem::path data_folder = opened.data_folder;
  app->vault = std::move(opened.vault);

  // The guided tour: its invitation flag, read once here, and its commands with the demonstration.
  app->states->manage(state_names::kTourStateStore, std::make_shared<TourState>(data_folder));
  commands::register_tour_commands(*app->registry);

  if (!app->states->get<DesktopState>(state_names::kDesktopState)) {
    std::fputs("error: DesktopState missing: the commands cannot be joined to the program\n", stderr);
    remove_runtime_files();
    std::_Exit(101);
  }
  // Every other command, the run coordinator the tray and the exit ask about runs, and the
  // updater with its background tasks.
  ShellHandles handles;
  handles.dialogs = make_dialog_provider();
  handles.opener = make_shell_opener();
  handles.main_window_hidden = [] { return app->window_hidden.load(); };
  handles.request_exit = [] { post_to_main([] { exit_program(0); }); };
  WiredCommands wired = wire_program_commands(*app->registry, *app->states, app->vault, data_folder, std::move(handles));
  app->states->manage<RunControl>(state_names::kRunControl, wired.run_control);
  app->install_staged_update_now = std::move(wired.install_staged_update_now);
  app->pool = std::move(wired.pool);
  app->unkept_backups = std::move(wired.unkept_backups);

  if (auto tray = build_tray(); !tray) fatal_setup_failure(tray.error());
  // The focus the window got when it was shown came before the tracker existed.
  note_focus(gtk_window_is_active(GTK_WINDOW(app->window)) != 0);
}

// --- exit path ---------------------------------------------------------------------------------

void exit_path() {
  request_shutdown();
  // Nothing new starts from here: a synchronization not yet due is dropped (the next start takes
  // it up), the endpoint shows no window any more (its file and the tray icon's folder go, and its
  // listener ends), and the local API stops taking connections. They wind down while the last
  // activity event is sent.
  end_delayed_tasks();
  remove_runtime_files();
  if (auto state = app->states->get<DesktopState>(state_names::kDesktopState)) (void)state->disable_local_api_state();
  // A way out that did not wait for a backup's key (an installer's hand-off, a "Sair" while the
  // key was only a script's) leaves no backup that nobody can open, as a signal would not.
  if (app->unkept_backups && app->unkept_backups->program_ending()) {
    std::fputs("warning: BACKUP_NOT_KEPT: the program ends before the backup's recovery key was kept; the backup is "
               "removed\n", stderr);
  }
  if (auto tracking = app->states->get<commands::ActivityTracking>(state_names::kActivityTracker)) {
    tracking->end_on_exit();
  }
  if (app->vault) (void)app->vault->checkpoint_wal();
}

// Before it starts the web process, WebKit asks the session bus for the accessibility bus's
// address, and the web process then registers with the accessibility registry; both calls
// block. On a session where no program has asked yet, the first call starts the accessibility
// bus and the second its registry, each taking a noticeable part of the first paint. Asking for
// both once ahead, on a thread of its own while GTK and the web context start, leaves those calls
// the answers of running services. Nothing is turned off: the answers are only thrown away.
void start_accessibility_services_ahead() {
  (void)spawn_task("a11y-ahead", [] {
    GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (session == nullptr) return;
    GVariant* reply = g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                                  "GetAddress", nullptr, G_VARIANT_TYPE("(s)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    g_object_unref(session);
    if (reply == nullptr) return;
    const gchar* address = nullptr;
    g_variant_get(reply, "(&s)", &address);
    GDBusConnection* accessibility =
        address != nullptr && *address != '\0'
            ? g_dbus_connection_new_for_address_sync(
                  address,
                  static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                  nullptr, nullptr, nullptr)
            : nullptr;
    g_variant_unref(reply);
    if (accessibility == nullptr) return;
    GVariant* started = g_dbus_connection_call_sync(
        accessibility, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "StartServiceByName",
        g_variant_new("(su)", "org.a11y.atspi.Registry", 0u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, nullptr);
    if (started != nullptr) g_variant_unref(started);
    g_dbus_connection_close_sync(accessibility, nullptr, nullptr);
    g_object_unref(accessibility);
  });
}

// How long the exit waits for the program's threads once it has told them to end: what is left
// then is a task stuck on something outside (a service that does not answer, a dialog nobody
// will answer now).
constexpr auto kThreadsAtExitLimit = commands::kEndWaitLimit;

// The process's statics (the clock, the command table, the updater's locks) are destroyed once
// run_desktop returns, so every thread the program started must be done by then: the exit waits
// for them, ends the blocking pool's idle threads and answers `code`. A thread still busy at the
// limit would meet those statics destroyed, so the process then ends at once with `code`,
// destroying nothing; the workspace is as safe as after a power cut, with its log checkpointed.
// What the busy task would have removed on its way out (the private copy of a backup being
// checked, say) goes as at a termination signal.
int once_threads_are_done(int code, bool say_so) {
  const auto deadline = std::chrono::steady_clock::now() + kThreadsAtExitLimit;
  // The writer of a backup or a restore given up may still be held by its folder, on a thread of
  // its own. It was given up for having been held for this same bound, so it is not waited for
  // again.
  const auto strays = [] {
    return (app->unkept_backups ? app->unkept_backups->strays() : std::size_t{0}) + commands::held_restore_writers();
  };
  const bool threads_done = wait_for_live_threads(deadline, strays);
  const bool writers_done = strays() == 0;
  if (!threads_done || !writers_done) {
    if (say_so) {
      std::fprintf(stderr, "warning: %zu tasks still busy at the exit: the program ends without them\n",
                   live_thread_count());
    }
    std::fflush(nullptr);
    exit_removing_what_termination_removes(code);
  }
  if (app->pool) app->pool->join();
  return code;
}

// The line a start without a display writes: the two variables GTK looks for, and their values.
std::string no_display_text() {
  const auto shown = [](const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::string(name) + " not set";
    return std::string(name) + "=\"" + value + "\"";
  };
  if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) {
    return "no display could be opened: neither DISPLAY nor WAYLAND_DISPLAY is set\n";
  }
  return "no display could be opened (" + shown("DISPLAY") + ", " + shown("WAYLAND_DISPLAY") + ")\n";
}

void* context_thread(void* arg) {
  auto* out = static_cast<ApplicationContext*>(arg);
  *out = build_application_context(built_in_web_files());
  return nullptr;
}

}  // namespace

int run_desktop(const DesktopOptions& options) {
  auto lock_path = instance_lock_path();
  if (!lock_path) {
    std::fputs("error: INSTANCE_GUARD_UNAVAILABLE\n", stderr);
    return 1;
  }
  const auto socket = activation_socket_path();
  GuardResult guard = acquire_instance_guard(*lock_path, socket);
  switch (guard.outcome) {
    case GuardOutcome::Held:
      keep_instance_guard(std::move(guard.lock));
      break;
    case GuardOutcome::Handed:
      return 0;
    case GuardOutcome::GaveUp:
      // Another instance holds the lock but no window was brought forward: the person (or the
      // script) that started this one is told so, rather than left with nothing and a success.
      std::fputs("error: INSTANCE_NOT_REACHED\n", stderr);
      return 1;
    case GuardOutcome::Unavailable:
      std::fputs("error: INSTANCE_GUARD_UNAVAILABLE\n", stderr);
      return 1;
  }

  app = new App();  // lives until the process ends
  app->automation = LEDGROVE_SHELL_AUTOMATION && options.automation;
  // Under automation the page stays composited: WebKit's WebDriver screenshots wait for a frame
  // of the compositor, which a page painted without compositing never presents.
  const PagePainting device = choose_page_painting("/dev/dri", std::getenv("LIBGL_ALWAYS_SOFTWARE"));
  app->painting = app->automation ? PagePainting::Composited : device;
  // Before the first thread: they may set environment variables.
  announce_page_painting(app->painting);
  announce_page_raster(device);
  start_accessibility_services_ahead();
  app->socket = socket;
  app->states->manage(state_names::kDesktopState, std::make_shared<DesktopState>());
  app->states->manage(state_names::kTestimonialGuard, std::make_shared<TestimonialGuard>());

  // The context is built on a thread of its own with a large stack.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, context_thread, &app->context);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    return once_threads_are_done(101, false);
  }
  pthread_join(thread, nullptr);
  app->opening = start_opening_workspace();

  if (gtk_init_check(nullptr, nullptr) == 0) {
    std::fputs(no_display_text().c_str(), stderr);
    app->opening.wait();  // never leave the store half-opened behind the exit
    return once_threads_are_done(1, false);
  }
  auto window_control = std::make_shared<GtkWindowControl>();
  register_shell_commands(*app->registry, window_control, std::string(built_in_key_registry()));
  app->dispatcher = std::make_unique<Dispatcher>(app->registry, app->states, [](std::function<void()> fn) {
    return spawn_task("command", std::move(fn));
  });
  build_window();
  setup_app();
  gtk_main();
  answer_waiting_calls_at_exit();
  exit_path();
  return once_threads_are_done(app->exit_code, true);
}

// The dialogs and the opener for the command layer.
std::shared_ptr<DialogProvider> make_dialog_provider() {
#if LEDGROVE_SHELL_AUTOMATION
  // Headless tests answer the dialogs from a script they name in the environment.
  if (auto scripted = scripted_dialogs_from_environment()) return scripted;
#endif
  return std::make_shared<GtkDialogProvider>();
}
std::shared_ptr<ShellOpener> make_shell_opener() {
#if LEDGROVE_SHELL_AUTOMATION
  // Headless tests read the addresses from a log and play the browser themselves.
  if (auto logged = logged_opener_from_environment()) return logged;
#endif
  return std::make_shared<GtkShellOpener>();
}

}  // namespace ledgrove::desktop::shell
