#include "ledgrove/vault/backup_watch.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <fstream>
#include <mutex>

#include "backup/watched_destination.hpp"

namespace ledgrove::vault {

// --- the watch ------------------------------------------------------------------------------------

bool BackupWatch::begin(Clock::time_point now) {
  std::lock_guard hold(mutex_);
  if (given_up_) return false;
  ++depth_;
  since_ = now;
  return true;
}

void BackupWatch::end(Clock::time_point now) {
  std::lock_guard hold(mutex_);
  if (depth_ > 0) --depth_;
  if (depth_ > 0) since_ = now;
}

void BackupWatch::placed() {
  std::lock_guard hold(mutex_);
  if (!given_up_ && moves_ == Moves::Place) placed_ = true;
}

void BackupWatch::follow_disk(WrittenToDisk written) {
  std::lock_guard hold(mutex_);
  written_ = std::move(written);
  last_written_.reset();
}

bool BackupWatch::give_up_if_stalled(Clock::time_point now, Clock::duration bound, bool an_end_waits) {
  std::lock_guard hold(mutex_);
  if (given_up_) return true;
  if (placed_) return false;
  if (written_) {
    // Read at each look, so that headway counts from when it was seen, not from the first look.
    const auto written = written_();
    if (written && last_written_ && *written != *last_written_) headway_ = now;
    if (written) last_written_ = written;
  }
  if (an_end_waits && depth_ > 0 && now - std::max(since_, headway_) >= bound) given_up_ = true;
  return given_up_;
}

bool BackupWatch::given_up() const {
  std::lock_guard hold(mutex_);
  return given_up_;
}

std::optional<BackupWatch::Clock::time_point> BackupWatch::in_flight_since() const {
  std::lock_guard hold(mutex_);
  if (depth_ == 0) return std::nullopt;
  return since_;
}

namespace {

thread_local BackupWatch* current_watch = nullptr;

// --- the watching layer ---------------------------------------------------------------------------

constexpr const char* kWatchedVfsName = "ledgrove-watched";

sqlite3_vfs* underlying = nullptr;  // the system's own, set once before the layer is registered

struct WatchedFile {
  sqlite3_file base;
  BackupWatch* watch;
  sqlite3_file* real;  // just after this struct, in the space SQLite gives the file
};

// `call` marked on `watch`; `refused` without making it once the backup was given up.
template <class Call>
int watched(BackupWatch* watch, int refused, Call&& call) {
  if (watch == nullptr) return call();
  if (!watch->begin()) return refused;
  const int rc = call();
  watch->end();
  return rc;
}

WatchedFile* watched_file(sqlite3_file* file) { return reinterpret_cast<WatchedFile*>(file); }
sqlite3_file* real_of(sqlite3_file* file) { return watched_file(file)->real; }
const sqlite3_io_methods* real_methods(sqlite3_file* file) { return real_of(file)->pMethods; }

// Closing lets the descriptor go, so it is made also after the backup was given up; it is marked
// still, as a close on a network share flushes.
int file_close(sqlite3_file* file) {
  BackupWatch* watch = watched_file(file)->watch;
  const bool marked = watch != nullptr && watch->begin();
  const int rc = real_methods(file)->xClose(real_of(file));
  if (marked) watch->end();
  return rc;
}

int file_read(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
  return watched(watched_file(file)->watch, SQLITE_IOERR_READ,
                 [&] { return real_methods(file)->xRead(real_of(file), out, amount, offset); });
}

int file_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  return watched(watched_file(file)->watch, SQLITE_IOERR_WRITE,
                 [&] { return real_methods(file)->xWrite(real_of(file), data, amount, offset); });
}

int file_truncate(sqlite3_file* file, sqlite3_int64 size) {
  return watched(watched_file(file)->watch, SQLITE_IOERR_TRUNCATE,
                 [&] { return real_methods(file)->xTruncate(real_of(file), size); });
}

int file_sync(sqlite3_file* file, int flags) {
  return watched(watched_file(file)->watch, SQLITE_IOERR_FSYNC,
                 [&] { return real_methods(file)->xSync(real_of(file), flags); });
}

int file_size(sqlite3_file* file, sqlite3_int64* size) {
  return watched(watched_file(file)->watch, SQLITE_IOERR_FSTAT,
                 [&] { return real_methods(file)->xFileSize(real_of(file), size); });
}

int file_lock(sqlite3_file* file, int level) {
  return watched(watched_file(file)->watch, SQLITE_IOERR_LOCK,
                 [&] { return real_methods(file)->xLock(real_of(file), level); });
}

// Letting a lock go is never refused: a backup given up must not keep its file locked.
int file_unlock(sqlite3_file* file, int level) {
  BackupWatch* watch = watched_file(file)->watch;
  const bool marked = watch != nullptr && watch->begin();
  const int rc = real_methods(file)->xUnlock(real_of(file), level);
  if (marked) watch->end();
  return rc;
}

int file_check_reserved(sqlite3_file* file, int* out) {
  return watched(watched_file(file)->watch, SQLITE_IOERR_CHECKRESERVEDLOCK,
                 [&] { return real_methods(file)->xCheckReservedLock(real_of(file), out); });
}

int file_control(sqlite3_file* file, int op, void* arg) {
  return watched(watched_file(file)->watch, SQLITE_IOERR,
                 [&] { return real_methods(file)->xFileControl(real_of(file), op, arg); });
}

int file_sector_size(sqlite3_file* file) { return real_methods(file)->xSectorSize(real_of(file)); }

int file_device_characteristics(sqlite3_file* file) {
  return real_methods(file)->xDeviceCharacteristics(real_of(file));
}

int file_shm_map(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  return watched(watched_file(file)->watch, SQLITE_IOERR_SHMMAP,
                 [&] { return real_methods(file)->xShmMap(real_of(file), region, size, extend, out); });
}

int file_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
  return watched(watched_file(file)->watch, SQLITE_IOERR_SHMLOCK,
                 [&] { return real_methods(file)->xShmLock(real_of(file), offset, n, flags); });
}

void file_shm_barrier(sqlite3_file* file) { real_methods(file)->xShmBarrier(real_of(file)); }

int file_shm_unmap(sqlite3_file* file, int remove) {
  BackupWatch* watch = watched_file(file)->watch;
  const bool marked = watch != nullptr && watch->begin();
  const int rc = real_methods(file)->xShmUnmap(real_of(file), remove);
  if (marked) watch->end();
  return rc;
}

int file_fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  *out = nullptr;
  return watched(watched_file(file)->watch, SQLITE_IOERR_MMAP,
                 [&] { return real_methods(file)->xFetch(real_of(file), offset, amount, out); });
}

int file_unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
  return real_methods(file)->xUnfetch(real_of(file), offset, page);
}

const sqlite3_io_methods kWatchedMethods = {
    3,
    file_close,
    file_read,
    file_write,
    file_truncate,
    file_sync,
    file_size,
    file_lock,
    file_unlock,
    file_check_reserved,
    file_control,
    file_sector_size,
    file_device_characteristics,
    file_shm_map,
    file_shm_lock,
    file_shm_barrier,
    file_shm_unmap,
    file_fetch,
    file_unfetch,
};

int vfs_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  auto* ours = watched_file(file);
  ours->base.pMethods = nullptr;
  ours->watch = current_watch;
  ours->real = reinterpret_cast<sqlite3_file*>(ours + 1);
  ours->real->pMethods = nullptr;
  const int rc = watched(ours->watch, SQLITE_CANTOPEN,
                         [&] { return underlying->xOpen(underlying, name, ours->real, flags, out_flags); });
  // SQLite closes a file whose open failed when its methods are set; they are ours only when the
  // system's file has its own to close.
  if (ours->real->pMethods != nullptr) ours->base.pMethods = &kWatchedMethods;
  return rc;
}

int vfs_delete(sqlite3_vfs*, const char* name, int sync_folder) {
  return watched(current_watch, SQLITE_IOERR_DELETE,
                 [&] { return underlying->xDelete(underlying, name, sync_folder); });
}

int vfs_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return watched(current_watch, SQLITE_IOERR_ACCESS,
                 [&] { return underlying->xAccess(underlying, name, flags, out); });
}

// Looks up each component of the path, links included.
int vfs_full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
  return watched(current_watch, SQLITE_CANTOPEN_FULLPATH,
                 [&] { return underlying->xFullPathname(underlying, name, size, out); });
}

sqlite3_vfs watched_vfs{};

// The layer, registered once beside the system's own (never as the default); false when the
// system's own is missing, and the backup's files are then opened as they are.
bool watching_layer() {
  static const bool registered = [] {
    underlying = sqlite3_vfs_find("unix");
    if (underlying == nullptr || underlying->iVersion < 3) return false;
    watched_vfs = *underlying;
    watched_vfs.pNext = nullptr;
    watched_vfs.zName = kWatchedVfsName;
    watched_vfs.szOsFile = static_cast<int>(sizeof(WatchedFile)) + underlying->szOsFile;
    watched_vfs.xOpen = vfs_open;
    watched_vfs.xDelete = vfs_delete;
    watched_vfs.xAccess = vfs_access;
    watched_vfs.xFullPathname = vfs_full_pathname;
    return sqlite3_vfs_register(&watched_vfs, 0) == SQLITE_OK;
  }();
  return registered;
}

// A path as a URI's path: the bytes that end or escape it there percent-encoded.
std::string uri_path(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '%' || c == '?' || c == '#' || byte < 0x20 || byte == 0x7F) {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

// --- the destination's calls ----------------------------------------------------------------------

bool WatchedDestination::SystemCalls::call_begins() noexcept { return watch->begin(); }

void WatchedDestination::SystemCalls::call_returned() noexcept { watch->end(); }

void WatchedDestination::SystemCalls::moved_into_place() noexcept { watch->placed(); }

WatchedDestination::WatchedDestination(BackupWatch* watch) noexcept
    : before_(current_watch), calls_(watch), watching_(watch != nullptr ? &calls_ : nullptr) {
  current_watch = watch;
}

WatchedDestination::~WatchedDestination() { current_watch = before_; }

DestinationCall::DestinationCall() noexcept
    : watch_(current_watch), allowed_(watch_ == nullptr || watch_->begin()) {}

DestinationCall::~DestinationCall() {
  if (watch_ != nullptr && allowed_) watch_->end();
}

std::optional<std::uint64_t> sectors_written_to(dev_t device) {
  // The kernel's count for a disk or a partition; a file system on no disk of its own (a network
  // share, FUSE, tmpfs, a btrfs subvolume's anonymous device) has none there.
  if (::major(device) == 0) return std::nullopt;
  std::ifstream stat("/sys/dev/block/" + std::to_string(::major(device)) + ":" + std::to_string(::minor(device)) +
                     "/stat");
  std::uint64_t field = 0;
  // reads, merged reads, sectors read, time reading, writes, merged writes, sectors written
  for (int i = 0; i < 7; ++i) {
    if (!(stat >> field)) return std::nullopt;
  }
  return field;
}

void follow_destination_disk(const std::filesystem::path& folder) {
  if (current_watch == nullptr) return;
  struct stat status {};
  if (::stat(folder.c_str(), &status) != 0) return;
  const dev_t device = status.st_dev;
  if (!sectors_written_to(device)) return;
  current_watch->follow_disk([device] { return sectors_written_to(device); });
}

bool destination_given_up() noexcept { return current_watch != nullptr && current_watch->given_up(); }

std::string destination_database_name(const std::filesystem::path& file) {
  if (current_watch == nullptr || !watching_layer()) return file.native();
  // "file:" followed by a path that begins with "//" would read as an authority: an absolute path
  // gets the empty one ("file:///..."), a relative path none.
  std::string name = file.is_absolute() ? "file://" : "file:";
  name += uri_path(file.native());
  name += "?vfs=";
  name += kWatchedVfsName;
  return name;
}

std::string watched_address(std::string address) {
  if (current_watch == nullptr || !watching_layer()) return address;
  address += address.find('?') == std::string::npos ? "?vfs=" : "&vfs=";
  address += kWatchedVfsName;
  return address;
}

}  // namespace ledgrove::vault
