#pragma once
// SQLite's unix file layer makes each of its system calls through a table that a program may fill
// with functions of its own (xSetSystemCall on the "unix" VFS). The watching layer
// (watched_destination.hpp) has its system calls, and each of them alone, marked on the backup's
// watch through that table: one of SQLite's methods may be several calls (the open of a journal is
// up to eight as root), and a share that answers each of them late is slow, not stalled. Every
// other caller of the table (the workspace's own connections, any call outside the layer) goes
// straight to the system's call, at the cost of one thread-local read.

namespace ledgrove::vault {

// Puts the counting calls in the table, once. The table is read without a lock by every
// connection, so this runs before the program's first connection is opened; true when they are
// in place (false where the "unix" VFS or its table is missing: each method is then marked whole).
bool count_system_calls() noexcept;

}  // namespace ledgrove::vault
