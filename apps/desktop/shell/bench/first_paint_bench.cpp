// How long a person waits for the window: from starting ledgrove_desktop to the first frame that
// shows the page (the window mapped and its pixels no longer one flat colour), on a fresh profile
// (the workspace is created) and on a profile that already has one.
//
// The program runs on a private Xvfb screen (1920 x 1080) and session bus that this benchmark
// starts itself; the window's top band is read back from the X server every 10 ms, so a figure
// is at most that much late.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string read_line_from(int fd) {
  std::string text;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') text.push_back(c);
  return text;
}

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int keep_fd = -1) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
  if (keep_fd < 0) {
    // The program's own output is not part of the measure.
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  ::_exit(127);
}

void stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
}

// A private screen and session bus for the whole benchmark run.
class Headless {
 public:
  Headless() {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe");
    xvfb_ = spawn({"Xvfb", "-displayfd", std::to_string(pipe_fds[1]), "-screen", "0", "1920x1080x24", "-nolisten",
                   "tcp"},
                  {}, pipe_fds[1]);
    ::close(pipe_fds[1]);
    display_ = ":" + read_line_from(pipe_fds[0]);
    ::close(pipe_fds[0]);
    if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe");
    bus_ = spawn({"dbus-daemon", "--session", "--nofork", "--print-address=" + std::to_string(pipe_fds[1])}, {},
                 pipe_fds[1]);
    ::close(pipe_fds[1]);
    bus_address_ = read_line_from(pipe_fds[0]);
    ::close(pipe_fds[0]);
    x_ = XOpenDisplay(display_.c_str());
    // A window can go between listing it and reading it (the program's own short-lived windows):
    // such an error only means "not this one".
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    if (x_ == nullptr || bus_address_.empty()) throw std::runtime_error("no private screen or bus");
  }
  ~Headless() {
    if (x_ != nullptr) XCloseDisplay(x_);
    stop(bus_);
    stop(xvfb_);
  }
  Display* x() const { return x_; }
  const std::string& display() const { return display_; }
  const std::string& bus_address() const { return bus_address_; }

 private:
  pid_t xvfb_ = -1;
  pid_t bus_ = -1;
  std::string display_;
  std::string bus_address_;
  Display* x_ = nullptr;
};

Headless& headless() {
  static Headless instance;
  return instance;
}

// The program's main window once it is viewable.
std::optional<Window> main_window(Display* x) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count) == 0) return std::nullopt;
  std::optional<Window> found;
  for (unsigned i = 0; i < count && !found; ++i) {
    char* name = nullptr;
    XWindowAttributes attributes{};
    if (XFetchName(x, children[i], &name) != 0 && name != nullptr) {
      if (std::strcmp(name, "Ledgrove Varneth") == 0 && XGetWindowAttributes(x, children[i], &attributes) != 0 &&
          attributes.map_state == IsViewable) {
        found = children[i];
      }
      XFree(name);
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

// True once the window's top band (the page's title bar, where its first text appears) shows
// more than one colour. Only that band is read back, so that polling costs the X server and the
// machine little next to the program being measured.
bool painted(Display* x, Window window) {
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(x, window, &attributes) == 0 || attributes.width < 2 || attributes.height < 2) return false;
  const int band = attributes.height < 64 ? attributes.height : 64;
  XImage* image = XGetImage(x, window, 0, 0, static_cast<unsigned>(attributes.width), static_cast<unsigned>(band),
                            AllPlanes, ZPixmap);
  if (image == nullptr) return false;
  const unsigned long first = XGetPixel(image, 0, 0);
  bool varied = false;
  for (int py = 0; py < band && !varied; py += 2) {
    for (int px = 0; px < attributes.width && !varied; px += 2) varied = XGetPixel(image, px, py) != first;
  }
  XDestroyImage(image);
  return varied;
}

struct Times {
  double mapped;
  double painted;
};

Times start_once(const fs::path& profile) {
  Headless& h = headless();
  const std::vector<std::string> env = {
      "DISPLAY=" + h.display(),
      "DBUS_SESSION_BUS_ADDRESS=" + h.bus_address(),
      "HOME=" + (profile / "home").string(),
      "XDG_DATA_HOME=" + (profile / "data").string(),
      "XDG_CONFIG_HOME=" + (profile / "config").string(),
      "XDG_RUNTIME_DIR=" + (profile / "run").string(),
      "NO_AT_BRIDGE=1",
  };
  const auto start = Clock::now();
  const pid_t pid = spawn({LEDGROVE_DESKTOP_PROGRAM}, env);
  std::optional<double> mapped;
  std::optional<double> shown;
  const auto deadline = start + std::chrono::seconds(30);
  while (!shown && Clock::now() < deadline) {
    if (auto window = main_window(h.x())) {
      const double now = std::chrono::duration<double>(Clock::now() - start).count();
      if (!mapped) mapped = now;
      if (painted(h.x(), *window)) shown = std::chrono::duration<double>(Clock::now() - start).count();
    }
    if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop(pid);
  if (!shown) throw std::runtime_error("the window never showed the page");
  return {*mapped, *shown};
}

fs::path fresh_profile(int n) {
  const fs::path root = fs::temp_directory_path() / ("ledgrove-first-paint-" + std::to_string(::getpid()) + "-" +
                                                     std::to_string(n));
  fs::remove_all(root);
  for (const char* d : {"home", "data", "config", "run"}) fs::create_directories(root / d);
  fs::permissions(root / "run", fs::perms::owner_all);
  return root;
}

void measure(benchmark::State& state, bool existing) {
  double mapped_total = 0;
  int n = 0;
  const fs::path kept = fresh_profile(-1);
  if (existing) (void)start_once(kept);  // makes the workspace once
  for (auto _ : state) {
    const fs::path profile = existing ? kept : fresh_profile(n);
    try {
      const Times t = start_once(profile);
      state.SetIterationTime(t.painted);
      mapped_total += t.mapped;
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      break;
    }
    if (!existing) fs::remove_all(profile);
    ++n;
  }
  fs::remove_all(kept);
  if (n > 0) state.counters["mapped_s"] = mapped_total / n;
}

void BM_FirstPaintFreshProfile(benchmark::State& state) { measure(state, false); }
void BM_FirstPaintExistingWorkspace(benchmark::State& state) { measure(state, true); }

BENCHMARK(BM_FirstPaintFreshProfile)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FirstPaintExistingWorkspace)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
