// The session loop and its input reader.
//
// The reader thread is the only reader of the input and meets the loop only in the bounded
// frame channel; the loop alone owns the session state and writes the output. While the engine
// runs, the loop wakes at least every kEnginePollInterval to look for its outcome, so a "cancel"
// can arrive during the run; once the input has ended it waits on the engine's outcome instead.
// Before "execute" it blocks on the channel and uses no time.

#include <thread>
#include <utility>

#include "ledgrove/worker/protocol/frames.hpp"
#include "session.hpp"

namespace ledgrove::worker {

namespace {

void reader_body(std::shared_ptr<InputStream> input, Sender<ReaderMessage> sender) noexcept {
  try {
    BufferedInput buffered(*input);
    for (;;) {
      LineRead read = read_frame_line(buffered);
      switch (read.status) {
        case LineStatus::Line:
          if (!sender.send(ReaderMessage{ReaderKind::Line, std::move(read.line)})) return;  // session gone
          break;
        case LineStatus::EndOfInput:
          (void)sender.send(ReaderMessage{ReaderKind::EndOfInput, {}});
          return;
        case LineStatus::Failed:
          (void)sender.send(ReaderMessage{ReaderKind::ReadFailed, {}});
          return;
      }
    }
  } catch (...) {
    // Out of memory while reading: dropping the sender tells the loop the input is gone.
  }
}

}  // namespace

void spawn_stdin_reader(std::shared_ptr<InputStream> input, Sender<ReaderMessage> sender) {
  std::thread(reader_body, std::move(input), std::move(sender)).detach();
}

std::expected<std::optional<ReaderMessage>, SessionCode> receive_frame(Receiver<ReaderMessage>& receiver, WaitMode mode,
                                                                      bool& input_ended) {
  if (mode == WaitMode::Short) {
    if (input_ended) {
      std::this_thread::sleep_for(kEnginePollInterval);
      return std::optional<ReaderMessage>();
    }
    Received<ReaderMessage> received = receiver.recv_for(kEnginePollInterval);
    if (received.status == RecvStatus::Value) return std::move(received.value);
    if (received.status == RecvStatus::Closed) input_ended = true;
    return std::optional<ReaderMessage>();
  }
  if (input_ended) return std::unexpected(SessionCode::Incomplete);
  Received<ReaderMessage> received = receiver.recv();
  if (received.status == RecvStatus::Value) return std::move(received.value);
  return std::unexpected(SessionCode::Incomplete);
}

SessionStatus run_frame_session(std::shared_ptr<InputStream> input, OutputStream& output, const SessionOptions& options) {
  auto [sender, receiver] = make_channel<ReaderMessage>(kFrameChannelCapacity);
  spawn_stdin_reader(std::move(input), std::move(sender));

  SessionState state;
  bool input_ended = false;
  std::optional<EngineHandle> engine;

  for (;;) {
    if (engine && input_ended) {
      // No request can come any more: wait on the engine itself, so that its outcome is written
      // the moment it arrives instead of at the next look.
      EnginePoll polled = wait_engine(*engine, kEnginePollInterval);
      if (polled.state != EngineState::Pending) return finish_engine_run(output, *state.nonce, *engine, std::move(polled));
      continue;
    }
    const WaitMode mode = engine ? WaitMode::Short : WaitMode::Unbounded;
    LEDGROVE_TRY_ASSIGN(auto received, receive_frame(receiver, mode, input_ended));

    if (received.has_value()) {
      ReaderMessage& message = *received;
      switch (message.kind) {
        case ReaderKind::EndOfInput:
          input_ended = true;
          break;
        case ReaderKind::ReadFailed:
          return std::unexpected(SessionCode::ReadFailed);
        case ReaderKind::Line: {
          FrameOutcome outcome = parse_frame(state, message.line);
          if (outcome.kind == OutcomeKind::Refused) return std::unexpected(outcome.code);
          if (outcome.kind == OutcomeKind::NoReply) break;
          switch (outcome.reply_kind) {
            case ReplyKind::Executing:
              LEDGROVE_TRY(write_frame_line(output, outcome.reply));
              engine.emplace(start_engine_thread(*state.manifest, std::move(state.entries), options.engine));
              break;
            case ReplyKind::Cancelled:
              if (!engine) return write_frame_line(output, outcome.reply);
              // The stop is reported when the engine has answered; the token makes that soon.
              engine->cancel_requested = true;
              engine->token.cancel();
              break;
            case ReplyKind::Started:
              LEDGROVE_TRY(write_frame_line(output, outcome.reply));
              break;
          }
          break;
        }
      }
    }

    if (engine) {
      EnginePoll polled = poll_engine(*engine);
      if (polled.state != EngineState::Pending) return finish_engine_run(output, *state.nonce, *engine, std::move(polled));
    }
  }
}

}  // namespace ledgrove::worker
