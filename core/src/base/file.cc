#include "base/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"

namespace dovranel::file {

namespace {

constexpr std::string_view kTarget = "dovranel::fs";

std::atomic<bool> g_skip_flushes{false};

Error sys_error(int e) { return Error::from_errno(e); }
Error last_error() { return Error::from_errno(errno); }

// A directory open for flushing, from any descriptor of it (an O_PATH one included).
Result<File> dir_for_sync(int dir) {
  int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_error();
  return File(fd);
}

// What a file replacing another one takes over from it.
struct Inherit {
  std::optional<mode_t> mode;                   // permission bits
  std::optional<std::pair<uid_t, gid_t>> owner;  // only when running as root
};

// The replacement of `name` in `dir` by the file `src` (status `src_st`): an executable file
// stays as made (0o755); another one takes the permission bits of the regular file it
// replaces, without execute bits, so a private file is not widened. When running as root, the
// replaced regular file's owner and group are kept, so a user's file does not become root's.
Inherit inherit_from(const struct stat& src_st, int dir, const std::string& name) {
  Inherit out;
  struct stat old;
  if (::fstatat(dir, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0) return out;
  if (!S_ISREG(old.st_mode)) return out;
  if ((src_st.st_mode & 0111) == 0) out.mode = old.st_mode & 0666;
  if (::geteuid() == 0) out.owner = std::make_pair(old.st_uid, old.st_gid);
  return out;
}

// Gives the open file `fd` (status `st`) what it inherits.
Status apply_inherit(int fd, const struct stat& st, const Inherit& inherit) {
  if (inherit.owner && (st.st_uid != inherit.owner->first || st.st_gid != inherit.owner->second)) {
    if (::fchown(fd, inherit.owner->first, inherit.owner->second) != 0) return last_error();
  }
  // After the owner: changing it may clear set-id bits.
  if (inherit.mode && (st.st_mode & 07777) != *inherit.mode) {
    if (::fchmod(fd, *inherit.mode) != 0) return last_error();
  }
  return {};
}

// Copies the open file `src` (status `st`) to the new file `name` in `dir`: contents, permission
// bits and (as root) owner, then flushes the copy.
Status copy_to(File& src, const struct stat& st, int dir, const std::string& name,
               bool& created) {
  int out = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) return last_error();
  created = true;
  File dst(out);
  if (::lseek(src.fd(), 0, SEEK_SET) < 0) return last_error();
  Bytes buf(1 << 20);
  for (;;) {
    DOVRANEL_TRY_ASSIGN(size_t n, src.read_fill_blocking(buf));
    DOVRANEL_TRY(dst.write_all_blocking(ByteView(buf.data(), n)));
    if (n < buf.size()) break;
  }
  Inherit same;
  same.mode = st.st_mode & 07777;
  if (::geteuid() == 0) same.owner = std::make_pair(st.st_uid, st.st_gid);
  struct stat made;
  if (::fstat(out, &made) != 0) return last_error();
  DOVRANEL_TRY(apply_inherit(out, made, same));
  return dst.sync_data_blocking();
}

}  // namespace

// ---- Open files ----------------------------------------------------------------------------

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Status File::write_all_blocking(ByteView bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, std::min(bytes.size() - done, kWritePiece));
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return Error("failed to write whole buffer");
    done += static_cast<size_t>(n);
  }
  return {};
}

Result<size_t> File::read_fill_blocking(std::span<uint8_t> buf) {
  size_t filled = 0;
  while (filled < buf.size()) {
    ssize_t n = ::read(fd_, buf.data() + filled, buf.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  return filled;
}

Result<Bytes> File::read_to_end_blocking() {
  Bytes out;
  size_t step = 64 * 1024;
  struct stat st;
  if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    // One byte more than the size, so that a file that did not grow ends with one read.
    step = static_cast<size_t>(st.st_size) + 1;
  }
  for (;;) {
    size_t have = out.size();
    out.resize(have + step);
    Result<size_t> n = read_fill_blocking(std::span<uint8_t>(out).subspan(have));
    if (!n.ok()) return n.error();
    out.resize(have + *n);
    if (*n < step) return out;
    step = std::max<size_t>(step, 64 * 1024);
  }
}

Status File::sync_data_blocking() {
  if (g_skip_flushes.load(std::memory_order_relaxed)) return {};
  if (::fdatasync(fd_) != 0) return last_error();
  return {};
}

Status File::sync_blocking() {
  if (g_skip_flushes.load(std::memory_order_relaxed)) return {};
  if (::fsync(fd_) != 0) return last_error();
  return {};
}

void File::start_writeback(size_t n) {
  if (g_skip_flushes.load(std::memory_order_relaxed)) return;
  const off_t end = ::lseek(fd_, 0, SEEK_CUR);
  if (end < 0 || static_cast<size_t>(end) < n) return;
  (void)::sync_file_range(fd_, end - static_cast<off_t>(n), static_cast<off_t>(n),
                          SYNC_FILE_RANGE_WRITE);
}

// ---- Staging files -------------------------------------------------------------------------

namespace {
constexpr std::string_view kStagingPrefix = "dovranel-staging-";
// The file inside a staging directory that its process holds locked for its whole life.
constexpr const char* kStagingLock = "lock";

std::mutex g_staging_mu;
std::optional<HeldStagingDir> g_staging;  // Guarded by g_staging_mu.
bool g_staging_failure_logged = false;  // Guarded by g_staging_mu.
std::atomic<uint64_t> g_staging_id{0};

Path temp_dir() {
  std::error_code ec;
  Path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp;
}

// The staging directory, created when there is none yet or when `gone` (a directory found
// missing) is still the current one: a temporary-directory cleaner may remove it while the
// daemon runs. A new directory always gets a fresh name, never the old one, which someone else
// may have taken meanwhile.
Result<Path> staging_dir_locked(const std::optional<Path>& gone) {
  std::lock_guard g(g_staging_mu);
  if (g_staging && (!gone || *gone != g_staging->path)) return g_staging->path;
  Path tmp = temp_dir();
  Result<HeldStagingDir> made = make_staging_dir_blocking(tmp);
  if (!made.ok()) {
    if (!g_staging_failure_logged) {
      g_staging_failure_logged = true;
      DOVRANEL_ERROR(kTarget, "creating staging directory under {}: {}", path_to_string(tmp),
                     made.error().text());
    }
    return Error("could not create staging directory");
  }
  if (gone) {
    DOVRANEL_WARN(kTarget, "staging directory {} is gone, staging in {} from now on",
                  path_to_string(*gone), path_to_string(made->path));
  }
  g_staging_failure_logged = false;
  // The lock of a replaced directory is released here: its name is gone already.
  g_staging = std::move(*made);
  return g_staging->path;
}

// Removes the files directly inside the directory `dir` (staging files are never directories),
// `keep_last` after the others.
void remove_files_at(int dir, const char* keep_last) {
  int fd = ::dup(dir);
  if (fd < 0) return;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return;
  }
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != ".." && n != keep_last) names.emplace_back(n);
  }
  ::closedir(d);
  for (const std::string& n : names) ::unlinkat(dir, n.c_str(), 0);
  ::unlinkat(dir, keep_last, 0);
}
}  // namespace

Result<HeldStagingDir> make_staging_dir_blocking(const Path& under) {
  // A sweep of another process may take the directory between its creation and the lock: it
  // only takes directories whose lock file it can lock, and unlinks that file before it lets go.
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string tmpl = (under / (std::string(kStagingPrefix) + "XXXXXX")).native();
    // mkdtemp makes the directory with mode 0700: staged contents are private to this user.
    if (::mkdtemp(tmpl.data()) == nullptr) return last_error();
    Path dir(tmpl);
    int fd = ::open((dir / kStagingLock).c_str(),
                    O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == ENOENT) continue;
      return last_error();
    }
    File lock(fd);
    if (::flock(fd, LOCK_EX) != 0) return last_error();
    struct stat st;
    if (::fstat(fd, &st) != 0) return last_error();
    if (st.st_nlink == 0) continue;
    return HeldStagingDir{std::move(dir), std::move(lock)};
  }
  return Error("the new staging directory was removed again and again");
}

Result<size_t> clear_stale_staging_dirs_blocking(const Path& under) {
  int top_fd = ::open(under.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (top_fd < 0) return last_error();
  File top(top_fd);
  std::vector<std::string> candidates;
  {
    int fd = ::dup(top.fd());
    if (fd < 0) return last_error();
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      Error e = last_error();
      ::close(fd);
      return e;
    }
    while (struct dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n.starts_with(kStagingPrefix)) candidates.emplace_back(n);
    }
    ::closedir(d);
  }
  size_t removed = 0;
  const uid_t me = ::geteuid();
  for (const std::string& name : candidates) {
    int dir_fd = ::openat(top.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir_fd < 0) continue;  // not a directory, or a link: not ours to follow
    File dir(dir_fd);
    struct stat st;
    if (::fstat(dir.fd(), &st) != 0 || st.st_uid != me) continue;
    // A directory without a lock file is being made (its maker then finds it gone and makes
    // another), was left by a process killed while making it, or is not a staging directory of
    // this kind: it goes only when it is empty.
    int lock_fd = ::openat(dir.fd(), kStagingLock, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (lock_fd < 0) {
      if (errno == ENOENT && ::unlinkat(top.fd(), name.c_str(), AT_REMOVEDIR) == 0) ++removed;
      continue;
    }
    File lock(lock_fd);
    if (::fstat(lock.fd(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Held: its process still runs (this process's own directory included).
    if (::flock(lock.fd(), LOCK_EX | LOCK_NB) != 0) continue;
    remove_files_at(dir.fd(), kStagingLock);
    if (::unlinkat(top.fd(), name.c_str(), AT_REMOVEDIR) == 0) ++removed;
  }
  return removed;
}

awaitable<void> clear_stale_staging_dirs() {
  Path under = temp_dir();
  auto job = [under] { return clear_stale_staging_dirs_blocking(under); };
  Result<size_t> removed = co_await on_pool(std::move(job));
  if (!removed.ok()) {
    DOVRANEL_WARN(kTarget, "Could not clear old staging directories under {}: {}",
                  path_to_string(under), removed.error().text());
  } else if (*removed > 0) {
    DOVRANEL_INFO(kTarget, "Removed {} staging directories of processes that have ended",
                  *removed);
  }
}

StagingFile::~StagingFile() {
  // After a successful move the name is gone and this does nothing; names are never reused.
  if (!path_.empty()) ::unlink(path_.c_str());
}

std::optional<Path> staging_dir() {
  Result<Path> dir = staging_dir_locked(std::nullopt);
  if (!dir.ok()) return std::nullopt;
  return *dir;
}

Result<StagingFile> make_staging_file_blocking(bool is_executable) {
  std::optional<Path> gone;
  for (;;) {
    DOVRANEL_TRY_ASSIGN(Path dir, staging_dir_locked(gone));
    uint64_t n = g_staging_id.fetch_add(1);
    Path path = dir / std::to_string(n);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      int e = errno;
      struct stat st;
      if (e == ENOENT && !gone && ::lstat(dir.c_str(), &st) != 0 && errno == ENOENT) {
        gone = dir;  // Removed behind our back: once more in a new one.
        continue;
      }
      return sys_error(e);
    }
    StagingFile staged(std::move(path), File(fd));
    if (is_executable && ::fchmod(fd, 0755) != 0) return last_error();
    return staged;
  }
}

awaitable<Result<StagingFile>> make_staging_file(bool is_executable) {
  auto job = [is_executable] { return make_staging_file_blocking(is_executable); };
  co_return co_await on_pool(std::move(job));
}

Status move_file_blocking(const Path& from, const Path& to) {
  Path name = to.filename();
  if (name.empty() || name == "." || name == "..") return Error("no parent");
  Path parent = to.parent_path();
  if (parent.empty()) parent = ".";
  int fd = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_error();
  File dir(fd);
  return move_into_blocking(from, dir.fd(), name.native(), false, nullptr);
}

awaitable<Status> move_file(Path from, Path to) {
  auto job = [from = std::move(from), to = std::move(to)] { return move_file_blocking(from, to); };
  co_return co_await on_pool(std::move(job));
}

bool is_temporary_sibling_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".dv-tmp";
  return name.size() >= kSuffix.size() && name.substr(name.size() - kSuffix.size()) == kSuffix;
}

// ---- Whole files and durable writes --------------------------------------------------------

Result<Bytes> read_file_blocking(const Path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return last_error();
  File file(fd);
  return file.read_to_end_blocking();
}

awaitable<Result<Bytes>> read_file(Path path) {
  auto job = [path = std::move(path)] { return read_file_blocking(path); };
  co_return co_await on_pool(std::move(job));
}

Status sync_dir_blocking(const Path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_error();
  File dir(fd);
  return dir.sync_blocking();
}

Status create_dirs_blocking(const Path& dir, mode_t mode) {
  std::vector<Path> missing;
  for (Path p = dir.lexically_normal(); !p.empty();) {
    if (p.filename().empty()) {  // a trailing separator
      p = p.parent_path();
      continue;
    }
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return sys_error(ENOTDIR);
      break;
    }
    if (errno != ENOENT) return last_error();
    missing.push_back(p);
    Path up = p.parent_path();
    if (up == p) break;
    p = std::move(up);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), mode) != 0) {
      if (errno == EEXIST) continue;
      return last_error();
    }
    Path parent = it->parent_path();
    DOVRANEL_TRY(sync_dir_blocking(parent.empty() ? Path(".") : parent));
  }
  return {};
}

Status make_owner_only_dir_blocking(const Path& dir) {
  const std::string context = fmt::format("creating directory {}", path_to_string(dir));
  const Path parent = dir.parent_path().empty() ? Path(".") : dir.parent_path();
  DOVRANEL_TRY(ann_err(create_dirs_blocking(parent), context));
  if (::mkdir(dir.c_str(), 0700) == 0) {
    DOVRANEL_TRY(ann_err(sync_dir_blocking(parent), context));
  } else if (errno != EEXIST) {
    return ann_err(last_error(), context);
  }
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return ann_err(last_error(), context);
  if (!S_ISDIR(st.st_mode)) return ann_err(sys_error(ENOTDIR), context);
  // A directory made by an earlier version, or under another umask, is closed to others now.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), st.st_mode & 07700) != 0) {
    return ann_err(last_error(), fmt::format("making {} private", path_to_string(dir)));
  }
  return {};
}

Status write_file_atomic_blocking(const Path& path, ByteView bytes, WriteFileOptions options) {
  Path name = path.filename();
  if (name.empty() || name == "." || name == "..") return Error("no parent");
  Path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  if (options.create_parents) {
    Status made = create_dirs_blocking(parent, options.owner_only ? 0700 : 0777);
    if (!made.ok()) {
      return ann_err(made.error(), fmt::format("creating directory {}", path_to_string(parent)));
    }
  }
  int dfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return ann_err(last_error(), "creating temporary file");
  File dir(dfd);
  std::string tmp = options.temp_name.value_or(temporary_sibling_name());
  if (options.temp_name && ::unlinkat(dfd, tmp.c_str(), 0) != 0 && errno != ENOENT) {
    return ann_err(last_error(), "creating temporary file");
  }
  int fd = ::openat(dfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    options.owner_only ? 0600 : 0666);
  if (fd < 0) return ann_err(last_error(), "creating temporary file");
  File file(fd);
  bool placed = false;
  struct RemoveUnlessPlaced {
    int dir;
    const std::string& name;
    const bool& placed;
    ~RemoveUnlessPlaced() {
      if (!placed) ::unlinkat(dir, name.c_str(), 0);
    }
  } cleanup{dfd, tmp, placed};

  struct stat made;
  if (::fstat(fd, &made) != 0) return ann_err(last_error(), "creating temporary file");
  Inherit inherit;
  struct stat old;
  bool replaces_file = ::fstatat(dfd, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 &&
                       S_ISREG(old.st_mode);
  if (options.owner_only) {
    inherit.mode = 0600;  // Exactly, whatever the umask or the replaced file's mode.
  } else if (replaces_file) {
    inherit.mode = old.st_mode & 0777;
  }
  if (replaces_file && ::geteuid() == 0) inherit.owner = std::make_pair(old.st_uid, old.st_gid);
  Status given = apply_inherit(fd, made, inherit);
  if (!given.ok()) return ann_err(given.error(), "creating temporary file");

  Status written = file.write_all_blocking(bytes);
  if (!written.ok()) return ann_err(written.error(), "writing temporary file");
  Status flushed = file.sync_data_blocking();
  if (!flushed.ok()) return ann_err(flushed.error(), "flushing temporary file");
  int closing = file.release();
  if (::close(closing) != 0) return ann_err(last_error(), "writing temporary file");
  if (::renameat(dfd, tmp.c_str(), dfd, name.c_str()) != 0) {
    return ann_err(last_error(), "renaming into place");
  }
  placed = true;
  if (options.syncs) return options.syncs->add_blocking(std::move(dir));
  Status synced = dir.sync_blocking();
  if (!synced.ok()) return ann_err(synced.error(), "flushing directory");
  return {};
}

awaitable<Status> write_file_atomic(Path path, Bytes bytes, WriteFileOptions options) {
  auto job = [path = std::move(path), bytes = std::move(bytes), options] {
    return write_file_atomic_blocking(path, ByteView(bytes), options);
  };
  co_return co_await on_pool(std::move(job));
}

Status DirSyncs::add_blocking(File dir) {
  struct stat st;
  if (::fstat(dir.fd(), &st) != 0) return ann_err(last_error(), "flushing directory");
  std::pair<uint64_t, uint64_t> key(static_cast<uint64_t>(st.st_dev),
                                    static_cast<uint64_t>(st.st_ino));
  {
    std::lock_guard g(mu_);
    dirs_.try_emplace(key, std::move(dir));
    if (dirs_.size() < kMaxHeld) return {};
  }
  return flush_held_blocking();
}

Status DirSyncs::flush_held_blocking() {
  std::map<std::pair<uint64_t, uint64_t>, File> taken;
  {
    std::lock_guard g(mu_);
    taken.swap(dirs_);
  }
  Status first;
  for (auto& [key, dir] : taken) {
    Status s = dir.sync_blocking();
    if (!s.ok() && first.ok()) first = ann_err(s.error(), "flushing directory");
  }
  return first;
}

Status DirSyncs::sync_blocking() {
  Status first = flush_held_blocking();
  std::lock_guard g(mu_);
  if (!kept_.ok()) first = std::exchange(kept_, Status());
  return first;
}

awaitable<Status> DirSyncs::sync() {
  auto job = [this] { return sync_blocking(); };
  co_return co_await on_pool(std::move(job));
}

awaitable<void> DirSyncs::release() {
  {
    std::lock_guard g(mu_);
    if (dirs_.empty()) co_return;
  }
  auto job = [this] {
    Status s = flush_held_blocking();
    std::lock_guard g(mu_);
    if (!s.ok() && kept_.ok()) kept_ = std::move(s);
    return Status();
  };
  (void)co_await on_pool(std::move(job));
}

size_t DirSyncs::pending() const {
  std::lock_guard g(mu_);
  return dirs_.size();
}

struct DirSyncGroup::State {
  using Key = std::pair<uint64_t, uint64_t>;  // A directory's device and inode.
  struct Waiter {
    std::vector<Key> dirs;
    async_util::OneshotSender<Status> answer;
  };

  explicit State(FlushFn f) : flush(std::move(f)) {}

  const FlushFn flush;
  mutable std::mutex mu;         // Held for one update, never across a flush.
  std::map<Key, File> dirs;      // For the next flush; guarded by mu.
  std::vector<Waiter> waiters;   // Answered by the next flush; guarded by mu.
  bool running = false;          // A flusher task runs; guarded by mu.
  size_t unanswered = 0;         // `sync` calls not answered yet; guarded by mu.
};

DirSyncGroup::DirSyncGroup(FlushFn flush) {
  if (!flush) flush = [](File& dir) { return dir.sync_blocking(); };
  state_ = std::make_shared<State>(std::move(flush));
}

awaitable<Status> DirSyncGroup::sync(DirSyncs& changed) {
  std::map<State::Key, File> taken;
  // The failure of an earlier flush of `changed` (`DirSyncs::release`) is this sync's too.
  Status kept;
  {
    std::lock_guard g(changed.mu_);
    taken.swap(changed.dirs_);
    kept = std::exchange(changed.kept_, Status());
  }
  if (taken.empty()) co_return kept;
  auto channel = async_util::oneshot<Status>();
  bool start = false;
  {
    std::lock_guard g(state_->mu);
    State::Waiter waiter{{}, std::move(channel.first)};
    for (auto& [key, dir] : taken) {
      waiter.dirs.push_back(key);
      state_->dirs.try_emplace(key, std::move(dir));
    }
    state_->waiters.push_back(std::move(waiter));
    ++state_->unanswered;
    start = !std::exchange(state_->running, true);
  }
  if (start) {
    async_util::Executor ex = co_await async_util::current_executor();
    auto flusher = [state = state_]() { return run_flushes(state); };
    // Ends once no waiter is left unanswered.
    async_util::spawn(ex, std::move(flusher)).detach();
  }
  std::optional<Status> answer = co_await channel.second.recv();
  if (!answer) co_return Error("flushing directory: the flush did not finish");
  if (!kept.ok()) co_return kept;
  co_return std::move(*answer);
}

size_t DirSyncGroup::waiting() const {
  std::lock_guard g(state_->mu);
  return state_->unanswered;
}

awaitable<Status> DirSyncGroup::flush_one(std::shared_ptr<State> state, File dir) {
  auto job = [&state, &dir] { return state->flush(dir); };
  Status flushed = co_await async_util::spawn_blocking_result(std::move(job));
  co_return flushed;
}

awaitable<void> DirSyncGroup::run_flushes(std::shared_ptr<State> state) {
  // A flusher destroyed before it ran out of work (its runtime stopping) lets the next `sync`
  // start another, and drops the answers it owes, so that nobody waits for it for ever.
  struct Turn {
    State& s;
    bool finished = false;
    ~Turn() {
      if (finished) return;
      std::lock_guard g(s.mu);
      s.running = false;
      s.waiters.clear();
      s.dirs.clear();
      s.unanswered = 0;
    }
  } turn{*state};
  for (;;) {
    std::map<State::Key, File> dirs;
    std::vector<State::Waiter> waiters;
    {
      std::lock_guard g(state->mu);
      if (state->dirs.empty() && state->waiters.empty()) {
        state->running = false;
        turn.finished = true;
      } else {
        dirs.swap(state->dirs);
        waiters.swap(state->waiters);
      }
    }
    if (turn.finished) co_return;
    // The directories of a round are flushed at once, so that flushes the file system can
    // serve by one commit of its journal wait for the same commit.
    async_util::Executor ex = co_await async_util::current_executor();
    std::vector<std::pair<State::Key, async_util::JoinHandle<Status>>> flushing;
    for (auto& [key, dir] : dirs) {
      auto one = [state, dir = std::move(dir)]() mutable { return flush_one(state, std::move(dir)); };
      flushing.emplace_back(key, async_util::spawn(ex, std::move(one)));
    }
    std::map<State::Key, Error> failed;
    for (auto& entry : flushing) {
      Result<Status> joined = co_await entry.second.join();
      Status flushed;
      if (!joined.ok()) flushed = joined.error();
      if (joined.ok()) flushed = *joined;
      if (!flushed.ok()) failed.emplace(entry.first, ann_err(flushed.error(), "flushing directory"));
    }
    {
      std::lock_guard g(state->mu);
      state->unanswered -= waiters.size();
    }
    for (State::Waiter& waiter : waiters) {
      Status answer;
      for (const State::Key& key : waiter.dirs) {
        auto it = failed.find(key);
        if (it != failed.end()) {
          answer = it->second;
          break;
        }
      }
      // A writer that stopped waiting is no longer there to be told.
      (void)waiter.answer.send(std::move(answer));
    }
  }
}

// ---- Moves into an open directory ----------------------------------------------------------

namespace {

constexpr std::string_view kSiblingSuffix = ".dv-tmp";
constexpr size_t kUuidText = 36;  // the hyphenated form

// This process's UUID, as temporary siblings name it.
const std::string& own_maker() {
  static const std::string maker = Uuid::new_v4().to_string();
  return maker;
}

}  // namespace

std::string temporary_sibling_name() {
  return "." + Uuid::new_v4().to_string() + "." + own_maker() + std::string(kSiblingSuffix);
}

std::string kept_sibling_name() {
  return "." + Uuid::new_v4().to_string() + std::string(kSiblingSuffix);
}

bool is_left_by_another_process(std::string_view name) {
  // "." UUID "." maker ".dv-tmp"
  constexpr size_t kMaker = 1 + kUuidText + 1;
  if (name.size() != kMaker + kUuidText + kSiblingSuffix.size() || name[0] != '.' ||
      name[kMaker - 1] != '.' || !name.ends_with(kSiblingSuffix)) {
    return false;
  }
  const std::string_view maker = name.substr(kMaker, kUuidText);
  return Uuid::parse(name.substr(1, kUuidText)) && Uuid::parse(maker) && maker != own_maker();
}

Result<size_t> remove_left_by_other_processes_blocking(const std::filesystem::path& dir) {
  namespace stdfs = std::filesystem;
  std::error_code ec;
  stdfs::recursive_directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return size_t{0};
    return ann_err(Error::from_errno(ec.value()), fmt::format("reading {}", path_to_string(dir)));
  }
  size_t removed = 0;
  for (const stdfs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const stdfs::path& path = it->path();
    if (!is_left_by_another_process(path.filename().native())) continue;
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    if (::unlink(path.c_str()) == 0) ++removed;
  }
  if (ec) return ann_err(Error::from_errno(ec.value()), fmt::format("reading {}", path_to_string(dir)));
  return removed;
}

int rename_entry(int from_dir, const char* from, int to_dir, const char* to, bool replace) {
  if (replace) return ::renameat(from_dir, from, to_dir, to) == 0 ? 0 : errno;
  if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  struct stat st;
  if (::fstatat(to_dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  return ::renameat(from_dir, from, to_dir, to) == 0 ? 0 : errno;
}

Status place_file_blocking(const Path& from, int dir, const std::string& name,
                           const std::string* heir_of, bool replace) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
  if (in < 0) return last_error();
  File src(in);
  struct stat st;
  if (::fstat(in, &st) != 0) return last_error();
  if (heir_of) {
    DOVRANEL_TRY(apply_inherit(in, st, inherit_from(st, dir, *heir_of)));
    if (::fstat(in, &st) != 0) return last_error();
  }
  struct stat dst;
  if (::fstat(dir, &dst) != 0) return last_error();
  // On another file system the rename cannot work: go straight to the copy, which is flushed
  // itself, instead of flushing `from` for nothing.
  if (st.st_dev == dst.st_dev) {
    DOVRANEL_TRY(src.sync_data_blocking());
    int e = rename_entry(AT_FDCWD, from.c_str(), dir, name.c_str(), replace);
    if (e == 0) return {};
    // Only a move across file systems (or mounts) goes through a sibling; any other refusal (a
    // directory in the way, a missing directory, no permission) would be refused for it too.
    if (e != EXDEV) return sys_error(e);
  }
  std::string sibling = temporary_sibling_name();
  bool created = false;
  Status copied = copy_to(src, st, dir, sibling, created);
  if (!copied.ok()) {
    if (created) ::unlinkat(dir, sibling.c_str(), 0);
    return copied;
  }
  if (int e = rename_entry(dir, sibling.c_str(), dir, name.c_str(), replace); e != 0) {
    ::unlinkat(dir, sibling.c_str(), 0);
    return sys_error(e);
  }
  ::unlink(from.c_str());
  return {};
}

Status finish_dir_blocking(int dir, DirSyncs* syncs) {
  Result<File> d = dir_for_sync(dir);
  if (!d.ok()) {
    if (d.error().kind() == ErrorKind::PermissionDenied) return {};
    return ann_err(d.error(), "flushing directory");
  }
  if (syncs) return syncs->add_blocking(std::move(*d));
  Status synced = d->sync_blocking();
  if (!synced.ok()) return ann_err(synced.error(), "flushing directory");
  return {};
}

Status move_into_blocking(const Path& from, int dir, const std::string& name, bool inherit_old,
                          DirSyncs* syncs, bool replace) {
  DOVRANEL_TRY(place_file_blocking(from, dir, name, inherit_old ? &name : nullptr, replace));
  return finish_dir_blocking(dir, syncs);
}

// ---- Running file work on the blocking pool ------------------------------------------------

Error pool_fault(std::exception_ptr fault) {
  DOVRANEL_ERROR(kTarget, "file operation failed: {}", async_util::blocking_fault(fault).text());
  return Error("background task failed");
}

namespace test_hooks {
void skip_flushes(bool on) { g_skip_flushes.store(on); }
}  // namespace test_hooks

}  // namespace dovranel::file
