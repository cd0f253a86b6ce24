#pragma once
// What every command body shares beyond the dispatcher: the run-id check and the hand-off of
// blocking work to the shared pool with the command's own code for a closure that ends without
// a result.

#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "ledgrove/desktop/core/folder_writers.hpp"
#include "ledgrove/desktop/core/pools.hpp"
#include "ledgrove/desktop/frame/dispatcher.hpp"

namespace ledgrove::desktop::commands {

namespace shell = ledgrove::desktop::shell;
namespace json = contracts::json;

inline constexpr std::string_view kInvalidRunId = "INVALID_RUN_ID";

// 1 to 128 bytes of [A-Za-z0-9-]; otherwise "INVALID_RUN_ID". Stricter than the store's own
// identifier rule, which also admits '.', ':' and '_'.
[[nodiscard]] std::optional<std::string> check_run_id_argument(std::string_view run_id);

// Runs work on the pool and waits for it. A closure that throws, or a pool that no longer takes
// work, answers task_code instead of a result.
template <class F>
[[nodiscard]] auto run_blocking(BlockingPool& pool, F&& work, std::string_view task_code)
    -> std::expected<std::invoke_result_t<std::decay_t<F>&>, std::string> {
  try {
    auto answer = pool.run(std::forward<F>(work));
    if constexpr (std::is_void_v<std::invoke_result_t<std::decay_t<F>&>>) {
      answer.get();
      return {};
    } else {
      return answer.get();
    }
  } catch (...) {
    return std::unexpected(std::string(task_code));
  }
}

// Runs a write into a folder the person chose on a thread of its own (FolderWriters) and waits
// for it. A write refused (no place or no thread left for it), or one that throws, answers
// task_code instead of a result.
template <class F>
[[nodiscard]] auto run_writing(FolderWriters& writers, FolderWriters::Kind kind, std::string_view name, F&& work,
                               std::string_view task_code)
    -> std::expected<std::invoke_result_t<std::decay_t<F>&>, std::string> {
  try {
    auto answer = writers.run(kind, name, std::forward<F>(work));
    if (!answer) return std::unexpected(std::string(task_code));
    if constexpr (std::is_void_v<std::invoke_result_t<std::decay_t<F>&>>) {
      answer->get();
      return {};
    } else {
      return answer->get();
    }
  } catch (...) {
    return std::unexpected(std::string(task_code));
  }
}

}  // namespace ledgrove::desktop::commands
