/*
 * Keeps one current watch per thread; each WatchingFolderCalls installs its own and restores the
 * previous one when destroyed, so nested scopes must end in reverse order.
 */
#include "ledgrove/platform/folder_calls.hpp"

namespace ledgrove::platform {
namespace {

thread_local FolderCallWatch* current = nullptr;

}  // namespace

WatchingFolderCalls::WatchingFolderCalls(FolderCallWatch* watch) noexcept : before_(current) { current = watch; }

WatchingFolderCalls::~WatchingFolderCalls() { current = before_; }

FolderCallWatch* folder_call_watch() noexcept { return current; }

void tell_moved_into_place() noexcept {
  if (current != nullptr) current->moved_into_place();
}

}  // namespace ledgrove::platform
