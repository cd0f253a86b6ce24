#pragma once
// The worker program's entry: command line, execution fence and exit code.
//
//   (no argument)                          the "sum" probe
//   --c5 --execution-fence <path>          one framed session while holding the fence at <path>
//   anything else                          refused
//
// Exit code 0 when the mode wrote its final output, 1 otherwise. The entry itself never writes
// to standard output or standard error. A standard stream the program was started without is
// first given /dev/null, read-only, so that the fence never takes descriptors 0 to 2: a closed
// input reads as ended, a write to a closed output fails. The frames it speaks are those of the
// protocol target (ledgrove/worker/protocol/).

namespace ledgrove::worker {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;

// The program's entry over its command line and its standard input and output.
[[nodiscard]] int worker_main(int argc, const char* const* argv) noexcept;

}  // namespace ledgrove::worker
