/*
 * Runs one worker process through one session: it launches the child, sends it the manifest and
 * entries as framed lines, and turns the replies and exit status into a result or a failure. Two
 * helper threads do the blocking pipe work, one reading the child's output and one writing its
 * input, and exchange lines with the session loop through shared channels. Child and channels are
 * held by shared pointers, so a helper can outlast the session. The loop itself polls, which lets
 * it notice deadlines and stop requests. A child not seen to exit is handed back to the caller.
 * The thread starters used for such work are here too.
 */
#include "ledgrove/runs/worker_session.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "ledgrove/desktop/core/live_threads.hpp"
#include "ledgrove/platform/random.hpp"
#include "ledgrove/worker/protocol/frames.hpp"
#include "ledgrove/worker/protocol/replies.hpp"
#include "ledgrove/worker/protocol/streams.hpp"

namespace ledgrove::runs {
namespace {

using Clock = std::chrono::steady_clock;
// Bounds each wait of the session loop, so a stop or a passed deadline is noticed about 10 ms
// later at most while no reply comes.
constexpr auto kPollStep = std::chrono::milliseconds(10);
// With 8 replies waiting, the reader blocks on the ninth and stops reading the child, so a fast
// worker cannot fill this process's memory.
constexpr std::size_t kReplyChannelCapacity = 8;

// --- the three channels of a session --------------------------------------------------------

enum class ReplyKind : std::uint8_t { Line, End, ReadError };
struct ReplyMessage {
  ReplyKind kind = ReplyKind::End;
  std::string line;
};

// Reply channel (reader to session, bounded), request channel (session to writer, unbounded)
// and writer status (writer to session), under one lock: each thread only ever waits on its own
// condition.
class SessionChannels {
 public:
  // Reader side. False once the session has dropped its receiving end.
  bool send_reply(ReplyMessage message) {
    std::unique_lock lock(mutex_);
    // Also wakes when the session has gone; otherwise a reader facing a full queue would wait
    // forever for space no one makes.
    reply_space_.wait(lock, [&] { return session_gone_ || replies_.size() < kReplyChannelCapacity; });
    if (session_gone_) return false;
    replies_.push_back(std::move(message));
    reply_ready_.notify_all();
    return true;
  }
  // Leaves queued replies in place: receive_reply hands them all out before it reports Closed.
  void reader_done() {
    std::lock_guard lock(mutex_);
    reader_gone_ = true;
    reply_ready_.notify_all();
  }

  enum class Receive : std::uint8_t { Message, Nothing, Closed };
  // Session side: waits up to `wait` for one message.
  Receive receive_reply(std::chrono::nanoseconds wait, ReplyMessage& out) {
    std::unique_lock lock(mutex_);
    reply_ready_.wait_for(lock, wait, [&] { return !replies_.empty() || reader_gone_; });
    // The queue is looked at before reader_gone_, so the last replies of a reader that has ended
    // are still delivered.
    if (!replies_.empty()) {
      out = std::move(replies_.front());
      replies_.pop_front();
      reply_space_.notify_all();
      return Receive::Message;
    }
    return reader_gone_ ? Receive::Closed : Receive::Nothing;
  }

  // Session side of the request channel. False when the channel is closed or the writer gone.
  bool send_request(std::string line) {
    std::lock_guard lock(mutex_);
    if (requests_closed_ || writer_gone_) return false;
    requests_.push_back(std::move(line));
    request_ready_.notify_all();
    return true;
  }
  void close_requests() {
    std::lock_guard lock(mutex_);
    requests_closed_ = true;
    request_ready_.notify_all();
  }
  [[nodiscard]] bool requests_closed() {
    std::lock_guard lock(mutex_);
    return requests_closed_;
  }
  // Writer side: the next line, or none once the channel is closed and drained.
  std::optional<std::string> next_request() {
    std::unique_lock lock(mutex_);
    request_ready_.wait(lock, [&] { return !requests_.empty() || requests_closed_; });
    // Closing does not discard lines: with two queued at the close, the next two calls return them
    // and the third returns none.
    if (requests_.empty()) return std::nullopt;
    std::string line = std::move(requests_.front());
    requests_.pop_front();
    return line;
  }
  // Wakes no one, because the session asks for the status by polling. Lines not yet written are
  // dropped, and send_request refuses new ones from here on.
  void writer_done(bool failed) {
    std::lock_guard lock(mutex_);
    writer_gone_ = true;
    requests_.clear();
    writer_status_ = failed;
  }
  // Session side, never waits.
  [[nodiscard]] std::optional<bool> writer_status() {
    std::lock_guard lock(mutex_);
    return writer_status_;
  }

  // The session drops its ends: the reader stops at its next send.
  void session_done() {
    std::lock_guard lock(mutex_);
    session_gone_ = true;
    requests_closed_ = true;
    replies_.clear();
    reply_space_.notify_all();
    request_ready_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable reply_ready_;
  std::condition_variable reply_space_;
  std::condition_variable request_ready_;
  std::deque<ReplyMessage> replies_;
  std::deque<std::string> requests_;
  // Empty while the writer runs, false once it has ended in order, true if a write failed.
  std::optional<bool> writer_status_;
  // The four flags only go from false to true, so a channel never reopens and one object serves
  // one session.
  bool reader_gone_ = false;
  bool writer_gone_ = false;
  bool requests_closed_ = false;
  bool session_gone_ = false;
};

// The child's standard output as the line reader's input.
class ChildOutput final : public worker::InputStream {
 public:
  // Keeps only a reference; reply_reader's shared pointer keeps the child alive for as long as
  // this is used.
  explicit ChildOutput(platform::Child& child) : child_(child) {}
  std::expected<std::size_t, worker::StreamFailure> read(std::span<char> buffer) override {
    auto count = child_.read_output(buffer);
    if (!count) return std::unexpected(worker::StreamFailure{});
    return *count;
  }

 private:
  platform::Child& child_;
};

// Passes on lines until the output ends, a read fails or the session is gone. End and ReadError
// are sent as messages of their own, so the session can tell them apart from a reader that merely
// stopped.
void reply_reader(std::shared_ptr<platform::Child> child, std::shared_ptr<SessionChannels> channels) {
  ChildOutput output(*child);
  worker::BufferedInput input(output);
  for (;;) {
    worker::LineRead read = worker::read_frame_line(input);
    ReplyMessage message;
    switch (read.status) {
      case worker::LineStatus::Line:
        message = {ReplyKind::Line, std::move(read.line)};
        break;
      case worker::LineStatus::EndOfInput:
        message.kind = ReplyKind::End;
        break;
      case worker::LineStatus::Failed:
        message.kind = ReplyKind::ReadError;
        break;
    }
    const ReplyKind kind = message.kind;
    if (!channels->send_reply(std::move(message)) || kind != ReplyKind::Line) break;
  }
  child->close_output();
  channels->reader_done();
}

void request_writer(std::shared_ptr<platform::Child> child, std::shared_ptr<SessionChannels> channels,
                    std::vector<std::string> queue) {
  // The status is recorded before the input is closed, so the session can already see a failed
  // delivery when the child reacts to the close.
  const auto finish = [&](bool failed) {
    channels->writer_done(failed);
    child->close_input();
  };
  for (const std::string& line : queue) {
    if (!child->write_input(line)) return finish(true);
  }
  // Frees the prepared lines, which may be large, before what can be a long wait for a cancel line
  // or the close.
  queue.clear();
  while (auto line = channels->next_request()) {
    if (!child->write_input(*line)) return finish(true);
  }
  finish(false);
}

WorkerFailure failure_of(worker::ReplyFailure failure) {
  switch (failure) {
    case worker::ReplyFailure::ProtocolViolation: return WorkerFailure::ProtocolViolation;
    case worker::ReplyFailure::ResultTooLarge: return WorkerFailure::ResultTooLarge;
    case worker::ReplyFailure::WorkerExitFailed: return WorkerFailure::WorkerExitFailed;
    case worker::ReplyFailure::Cancelled: return WorkerFailure::Cancelled;
    case worker::ReplyFailure::OutputEnded: return WorkerFailure::OutputEnded;
  }
  // Reached only by a value outside the enumeration. Leaving out a default lets the compiler warn
  // when a new enumerator is not handled.
  return WorkerFailure::ProtocolViolation;
}

}  // namespace

std::string_view to_text(WorkerFailure failure) noexcept {
  switch (failure) {
    case WorkerFailure::StartFailed: return "StartFailed";
    case WorkerFailure::DeliveryFailed: return "DeliveryFailed";
    case WorkerFailure::ProtocolViolation: return "ProtocolViolation";
    case WorkerFailure::OutputEnded: return "OutputEnded";
    case WorkerFailure::WorkerExitFailed: return "WorkerExitFailed";
    case WorkerFailure::TimedOut: return "TimedOut";
    case WorkerFailure::Cancelled: return "Cancelled";
    case WorkerFailure::ResultTooLarge: return "ResultTooLarge";
  }
  return "?";
}

std::expected<std::shared_ptr<platform::Child>, std::error_code> ProcessLauncher::launch(
    const platform::ChildCommand& command) {
  auto child = platform::spawn_child(command);
  if (!child) return std::unexpected(child.error());
  return std::shared_ptr<platform::Child>(std::move(*child));
}

// Returns false if the stack size is refused or no thread can be created; the body has then not
// run and is destroyed here.
bool start_detached_thread(std::size_t stack_bytes, std::function<void()> body) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  bool started = false;
  if (pthread_attr_setstacksize(&attributes, stack_bytes) == 0 &&
      pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) == 0) {
    struct Start {
      std::function<void()> body;
      desktop::LiveThread live;
    };
    // The thread is counted before it is created, so it never runs uncounted. Ownership passes to
    // the new thread only if pthread_create succeeds; otherwise it is deleted below.
    auto* owned = new Start{std::move(body), desktop::count_live_thread()};
    pthread_t thread;
    const auto entry = [](void* argument) -> void* {
      std::unique_ptr<Start> start(static_cast<Start*>(argument));
      start->body();
      start->body = nullptr;  // what the body held goes before the thread counts as done
      start->live.leave();
      return nullptr;
    };
    if (pthread_create(&thread, &attributes, entry, owned) == 0) {
      started = true;
    } else {
      delete owned;
    }
  }
  pthread_attr_destroy(&attributes);
  return started;
}

// The source is left not joinable, so only one handle ever joins the thread.
JoinableThread::JoinableThread(JoinableThread&& other) noexcept
    : handle_(other.handle_), joinable_(std::exchange(other.joinable_, false)), finished_(std::move(other.finished_)) {}

JoinableThread& JoinableThread::operator=(JoinableThread&& other) noexcept {
  if (this != &other) {
    // The thread held so far is joined first, so an assignment can block until that thread ends.
    join();
    handle_ = other.handle_;
    joinable_ = std::exchange(other.joinable_, false);
    finished_ = std::move(other.finished_);
  }
  return *this;
}

JoinableThread::~JoinableThread() { join(); }

// Can be called repeatedly, since the first call clears joinable_. A thread that drops its own
// handle is detached instead, because joining itself could never finish.
void JoinableThread::join() noexcept {
  if (!std::exchange(joinable_, false)) return;
  if (pthread_equal(handle_, pthread_self()) != 0) {
    (void)pthread_detach(handle_);
    return;
  }
  (void)pthread_join(handle_, nullptr);
}

// The acquire load pairs with the release store at the thread's end: on true, the body's effects
// are visible and its captures are gone. The thread may still be in its last steps, so join is
// still needed.
bool JoinableThread::finished() const noexcept { return finished_ && finished_->load(std::memory_order_acquire); }

std::optional<JoinableThread> start_joinable_thread(std::size_t stack_bytes, std::function<void()> body) {
  struct Start {
    std::function<void()> body;
    std::shared_ptr<std::atomic<bool>> finished;
    desktop::LiveThread live;
  };
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return std::nullopt;
  std::optional<JoinableThread> started;
  if (pthread_attr_setstacksize(&attributes, stack_bytes) == 0) {
    // Shared by the handle and the thread, because a thread that has detached itself through join
    // still sets the flag after its handle is gone.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto* owned = new Start{std::move(body), finished, desktop::count_live_thread()};
    const auto entry = [](void* argument) -> void* {
      std::unique_ptr<Start> start(static_cast<Start*>(argument));
      start->body();
      start->body = nullptr;  // what the body held goes before the owner may see it finished
      start->finished->store(true, std::memory_order_release);
      start->finished.reset();
      start->live.leave();
      return nullptr;
    };
    JoinableThread thread;
    if (pthread_create(&thread.handle_, &attributes, entry, owned) == 0) {
      // Set only after creation succeeded; a handle without a thread is thus destroyed without a
      // join.
      thread.joinable_ = true;
      thread.finished_ = std::move(finished);
      started = std::move(thread);
    } else {
      delete owned;
    }
  }
  pthread_attr_destroy(&attributes);
  return started;
}

// Follows the running executable's own link, so the working directory and the way the program was
// started do not matter. Whether the worker exists there is not checked.
std::optional<std::filesystem::path> worker_program_beside_self() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || !self.has_parent_path()) return std::nullopt;
  return self.parent_path() / kWorkerProgramName;
}

// Writing to a pipe whose reader has gone would by default end the whole process. With the signal
// ignored, the write returns an error instead. The setting holds for the entire process and is
// made once.
void ignore_sigpipe() noexcept {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// Turns 24 random bytes into 48 lowercase hex digits, high half first: 0xa7 becomes "a7". Without
// random bytes there is no nonce, and the session does not start.
std::optional<std::string> draw_session_nonce() {
  std::uint8_t bytes[24];
  if (!platform::fill_random(bytes)) return std::nullopt;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(48);
  for (std::uint8_t byte : bytes) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0f]);
  }
  return text;
}

// Encodes the whole conversation up front in the order start, entries, execute. One line that
// fails to encode or exceeds the budget refuses it all, so a worker never receives part of an
// oversized request.
std::expected<std::vector<std::string>, WorkerFailure> build_request_queue(std::string_view nonce,
                                                                           const contracts::RunManifest& manifest,
                                                                           std::span<const contracts::Entry> entries) {
  constexpr auto refused = [] { return std::unexpected(WorkerFailure::ProtocolViolation); };
  worker::RequestBudget budget;
  std::vector<std::string> queue;
  const auto queue_line = [&](std::string line) {
    if (!budget.count(line.size())) return false;
    queue.push_back(std::move(line));
    return true;
  };
  auto start = worker::encode_frame_line(worker::start_frame(nonce, manifest));
  if (!start || !queue_line(std::move(*start))) return refused();
  auto lines = worker::encode_entries_lines(nonce, entries);
  if (!lines) return refused();
  for (std::string& line : *lines) {
    if (!queue_line(std::move(line))) return refused();
  }
  auto execute = worker::encode_frame_line(worker::execute_frame(nonce));
  if (!execute || !queue_line(std::move(*execute))) return refused();
  return queue;
}

bool fits_worker_session(const contracts::RunManifest& manifest, std::span<const contracts::Entry> entries) {
  if (entries.size() > worker::kMaxSessionEntries) return false;
  // Builds the real queue and throws it away, so this answer and the session's own check follow
  // the same rules. The filler has the length of a drawn nonce, which keeps the counted line sizes
  // equal.
  return build_request_queue(std::string(48, '0'), manifest, entries).has_value();
}

// Does not wait for a voluntary exit: a child still running is terminated at once, and the grace
// is the time it then gets to disappear.
WorkerExit wait_worker_exit(platform::Child& child, std::chrono::nanoseconds grace) {
  auto exit = child.try_wait();
  if (!exit) return WorkerExit::WaitFailed;
  if (*exit) return WorkerExit::Exited;
  if (!child.terminate()) {
    // Termination can fail because the child ended just after the first look, so it is asked once
    // more before this counts as a failed wait.
    auto again = child.try_wait();
    return again && *again ? WorkerExit::Exited : WorkerExit::WaitFailed;
  }
  const auto deadline = Clock::now() + grace;
  for (;;) {
    auto polled = child.try_wait();
    if (!polled) return WorkerExit::WaitFailed;
    if (*polled) return WorkerExit::Exited;
    // Tested after the poll, so even a grace of zero looks at the child once after terminating it.
    if (Clock::now() >= deadline) return WorkerExit::TimedOut;
    std::this_thread::sleep_for(kPollStep);
  }
}

// Makes its best effort and reports nothing: the pipes are closed even if termination or the wait
// failed.
void dispose_worker(platform::Child& child, std::chrono::nanoseconds grace) noexcept {
  (void)child.terminate();
  (void)child.wait_until(Clock::now() + std::chrono::duration_cast<Clock::duration>(grace));
  child.close_input();
  child.close_output();
}

// Ends in one of three ways: the assembled result, a plain failure once the child has exited, or a
// HeldWorker carrying both the failure and a child whose exit was not confirmed.
WorkerOutcome run_worker_session(WorkerLauncher& launcher, const WorkerSessionInput& input,
                                 const ThreadStarter& threads) {
  if (input.manifest == nullptr || input.entries.size() > worker::kMaxSessionEntries ||
      input.limits.session_timeout <= std::chrono::nanoseconds::zero()) {
    return WorkerFailure::ProtocolViolation;
  }
  ignore_sigpipe();
  auto nonce = draw_session_nonce();
  if (!nonce) return WorkerFailure::StartFailed;

  platform::ChildCommand command{input.program, {"--c5", "--execution-fence", input.fence.string()}};
  auto launched = launcher.launch(command);
  if (!launched || !*launched) return WorkerFailure::StartFailed;
  std::shared_ptr<platform::Child> child = std::move(*launched);
  // Starts after the launch and covers everything that follows, including the wait for the exit
  // status once the output has ended.
  const auto deadline = Clock::now() + input.limits.session_timeout;
  auto channels = std::make_shared<SessionChannels>();

  // Releases the helper threads first, then terminates the child if it still runs. The child may
  // be moved out here, so each use must be followed by a return.
  const auto end_with = [&](WorkerFailure failure) -> WorkerOutcome {
    channels->session_done();
    if (wait_worker_exit(*child, input.limits.exit_grace) == WorkerExit::Exited) return failure;
    return HeldWorker{failure, std::move(child)};
  };

  // The reader starts before anything is written. Otherwise a child blocked on a full output pipe
  // would stop reading its input, and both sides would wait for each other.
  if (!threads(kSessionThreadStackBytes, [child, channels] { reply_reader(child, channels); })) {
    channels->reader_done();
    child->close_input();
    return end_with(WorkerFailure::StartFailed);
  }
  auto queue = build_request_queue(*nonce, *input.manifest, input.entries);
  if (!queue) {
    child->close_input();
    return end_with(queue.error());
  }
  if (!threads(kSessionThreadStackBytes,
               [child, channels, lines = std::move(*queue)]() mutable {
                 request_writer(child, channels, std::move(lines));
               })) {
    child->close_input();
    return end_with(WorkerFailure::StartFailed);
  }

  worker::WorkerReplyState state(*nonce, input.manifest->run_id);
  bool finished = false;
  bool cancel_sent = false;
  std::optional<Clock::time_point> cancel_deadline;
  // Without a stop flag the session cannot be cancelled and ends only by reply, failure or
  // deadline.
  const auto stopping = [&] { return input.stop && input.stop->load(std::memory_order_acquire); };
  // Settled means the worker has given its final answer, either metadata or an acknowledged
  // cancel. Any further line is then a protocol violation.
  const auto settled = [&] { return state.metadata.has_value() || state.cancel_acknowledged; };

  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) return end_with(WorkerFailure::TimedOut);
    if (cancel_deadline && now >= *cancel_deadline) return end_with(WorkerFailure::Cancelled);

    // With the output at its end only the exit status is missing. It is polled so that both
    // deadlines above still apply, and its success goes into assembling the result.
    if (finished) {
      auto exit = child->try_wait();
      if (!exit) return end_with(WorkerFailure::WorkerExitFailed);
      if (*exit) {
        auto result = worker::assemble_committed_worker_result(std::move(state), (*exit)->success());
        if (!result) return end_with(failure_of(result.error()));
        channels->session_done();
        return std::move(*result);
      }
      std::this_thread::sleep_for(kPollStep);
      continue;
    }

    // A stop asked for before the worker executes stays pending until it does. cancel_sent keeps
    // the cancel line to one.
    if (state.executing && stopping() && !cancel_sent) {
      auto line = worker::encode_frame_line(worker::cancel_frame(*nonce));
      if (!line) return end_with(WorkerFailure::ProtocolViolation);
      if (channels->requests_closed() || !channels->send_request(std::move(*line))) {
        return end_with(WorkerFailure::DeliveryFailed);
      }
      cancel_sent = true;
      // The worker gets the exit grace to react; with a grace of 2 seconds and no reply, the
      // session ends as Cancelled about 2 seconds after the line was queued.
      cancel_deadline = Clock::now() + input.limits.exit_grace;
    }

    ReplyMessage message;
    switch (channels->receive_reply(kPollStep, message)) {
      case SessionChannels::Receive::Nothing:
        break;
      // The reader announces an end or a read error before it leaves, so a channel closed without
      // either is not a normal end of output.
      case SessionChannels::Receive::Closed:
        return end_with(WorkerFailure::ProtocolViolation);
      case SessionChannels::Receive::Message:
        if (message.kind == ReplyKind::ReadError) return end_with(WorkerFailure::ProtocolViolation);
        if (message.kind == ReplyKind::End) {
          finished = true;
          if (!settled()) return end_with(WorkerFailure::OutputEnded);
          break;
        }
        // A stop during execution wins over a reply not yet applied: even a line carrying the
        // result ends the session as Cancelled.
        if (state.executing && stopping() && !settled()) return end_with(WorkerFailure::Cancelled);
        if (message.line.size() > worker::kMaxLineBytes || settled()) {
          return end_with(WorkerFailure::ProtocolViolation);
        }
        if (auto applied = worker::apply_reply_line(message.line, state); !applied) {
          return end_with(failure_of(applied.error()));
        }
        break;
    }

    if (!settled()) {
      // A failed write matters only until the worker has settled; after its final answer it need
      // not read its input any more.
      if (channels->writer_status() == std::optional<bool>(true)) return end_with(WorkerFailure::DeliveryFailed);
    } else if (!channels->requests_closed()) {
      // Lets the writer leave its wait and close the child's input, which shows the worker that no
      // more requests will come.
      channels->close_requests();
    }
  }
}

}  // namespace ledgrove::runs
