#include "storage/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

#include "base/log.h"

namespace dovranel::fs {

namespace {

constexpr std::string_view kTarget = "dovranel::fs";

using file::finish_dir_blocking;
using file::move_into_blocking;
using file::on_pool;
using file::place_file_blocking;
using file::rename_entry;
using file::temporary_sibling_name;

std::atomic<bool> g_force_component_walk{false};
std::mutex g_before_swap_mu;
std::function<void()> g_before_swap;  // Guarded by g_before_swap_mu.
std::function<void()> g_after_swap;   // Guarded by g_before_swap_mu.

std::function<void()> before_swap_hook() {
  std::lock_guard g(g_before_swap_mu);
  return g_before_swap;
}
std::function<void()> after_swap_hook() {
  std::lock_guard g(g_before_swap_mu);
  return g_after_swap;
}
// Set once openat2 has answered ENOSYS, so later resolutions go straight to the walk.
std::atomic<bool> g_no_openat2{false};
// Set once openat2 has refused RESOLVE_CACHED (a kernel before 5.12), so every status look
// goes to the blocking pool.
std::atomic<bool> g_no_resolve_cached{false};
// Set once a read has refused RWF_NOWAIT (a kernel or file system without it), so every read of a
// file goes to the blocking pool.
std::atomic<bool> g_no_read_nowait{false};

Error sys_error(int e) { return Error::from_errno(e); }
Error last_error() { return Error::from_errno(errno); }
// The refusal of `Fs::replace_seen` when the path no longer holds what was seen there.
Error changed_since_seen() {
  return sys_error(EEXIST).with_text("changed since it was last looked at");
}

std::string quote(const Path& p) { return debug_quote(p.native()); }

// "<prefix> <path>: <cause>", keeping the cause's kind and errno.
Error wrap(std::string_view fmt_prefix, const Path& p, const Error& cause) {
  return cause.with_text(fmt::format("{} {}: {}", fmt_prefix, quote(p), cause.text()));
}

// What `read_cached` read.
struct CachedRead {
  size_t filled = 0;   // bytes read into the front of the buffer
  bool ended = false;  // the file ended there
};

// Reads into `buf` from the current position of `fd` what the page cache holds, without waiting
// for the disk: stops when `buf` is full, at the end of the file, or at the first byte that is
// not in the cache. Any failure (a kernel or file system without such reads as well) only ends
// it: the blocking read that goes on from there meets the failure again.
CachedRead read_cached(int fd, std::span<uint8_t> buf) {
  CachedRead r;
  while (r.filled < buf.size()) {
    iovec v{buf.data() + r.filled, buf.size() - r.filled};
    const ssize_t n = ::preadv2(fd, &v, 1, -1, RWF_NOWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (n == 0) {
      r.ended = true;
      break;
    }
    r.filled += static_cast<size_t>(n);
  }
  return r;
}

// The plain names of a root-relative path. Absolute paths, ".." and NUL bytes are refused; "."
// and empty components (a trailing separator) are dropped.
Result<std::vector<std::string>> split_relative(const Path& p) {
  if (p.has_root_directory() || p.has_root_name()) {
    return permanent_error(fmt::format("refused path {}: not relative to the root", quote(p)));
  }
  std::vector<std::string> out;
  for (const Path& c : p) {
    const std::string& s = c.native();
    if (s.empty() || s == ".") continue;
    if (s == "..") {
      return permanent_error(fmt::format("refused path {}: \"..\" leaves the root", quote(p)));
    }
    if (s.find('\0') != std::string::npos) {
      return permanent_error(fmt::format("refused path {}: NUL byte in a name", quote(p)));
    }
    out.push_back(s);
  }
  return out;
}

Result<File> open_root(const Path& root) {
  int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_error();
  return File(fd);
}

// A directory below `dir` without following a link: `name` must be a directory itself.
// `reading` opens it for listing, otherwise as a bare handle for the *at calls.
Result<File> open_child_dir(int dir, const std::string& name, bool reading) {
  int flags = O_NOFOLLOW | O_CLOEXEC | (reading ? (O_RDONLY | O_DIRECTORY) : O_PATH);
  int fd = ::openat(dir, name.c_str(), flags);
  if (fd < 0) {
    // A link where a directory should be: in the tree it is a leaf, not a directory.
    if (errno == ELOOP) return sys_error(ENOTDIR);
    return last_error();
  }
  File f(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return last_error();
  if (!S_ISDIR(st.st_mode)) return sys_error(ENOTDIR);
  return f;
}

// The directory named by the first `n` components, resolved beneath `rootfd` without following
// any link.
// The first `n` names of `comps` joined with "/": the path openat2 resolves in one call.
std::string joined_names(const std::vector<std::string>& comps, size_t n) {
  std::string joined;
  for (size_t i = 0; i < n; ++i) {
    if (i) joined.push_back('/');
    joined += comps[i];
  }
  return joined;
}

Result<File> open_dir_beneath(int rootfd, const std::vector<std::string>& comps, size_t n,
                              bool reading) {
  if (n == 0) {
    int fd = ::openat(rootfd, ".", (reading ? (O_RDONLY | O_DIRECTORY) : O_PATH) | O_CLOEXEC);
    if (fd < 0) return last_error();
    return File(fd);
  }
  if (!g_force_component_walk.load() && !g_no_openat2.load()) {
    const std::string joined = joined_names(comps, n);
    struct open_how how = {};
    how.flags = O_DIRECTORY | O_CLOEXEC | (reading ? O_RDONLY : O_PATH);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd = ::syscall(SYS_openat2, rootfd, joined.c_str(), &how, sizeof how);
    if (fd >= 0) return File(static_cast<int>(fd));
    int e = errno;
    if (e == ELOOP) return sys_error(ENOTDIR);
    if (e == EXDEV) return permanent_error("path escapes the root");
    // A path longer than PATH_MAX is refused as a whole; one name at a time it still resolves.
    if (e != ENOSYS && e != ENAMETOOLONG) return sys_error(e);
    if (e == ENOSYS) g_no_openat2.store(true);
  }
  Result<File> cur = open_child_dir(rootfd, comps[0], reading && n == 1);
  for (size_t i = 1; i < n && cur.ok(); ++i) {
    cur = open_child_dir(cur->fd(), comps[i], reading && i + 1 == n);
  }
  return cur;
}

// The directory holding a path's final name, and that name (empty for the root itself).
struct Resolved {
  File dir;
  std::string name;
};

Result<Resolved> resolve(const Path& root, const Path& rel) {
  DOVRANEL_TRY_ASSIGN(std::vector<std::string> comps, split_relative(rel));
  DOVRANEL_TRY_ASSIGN(File rootfd, open_root(root));
  if (comps.empty()) return Resolved{std::move(rootfd), std::string()};
  std::string name = comps.back();
  if (comps.size() == 1) return Resolved{std::move(rootfd), std::move(name)};
  DOVRANEL_TRY_ASSIGN(File dir, open_dir_beneath(rootfd.fd(), comps, comps.size() - 1, false));
  return Resolved{std::move(dir), std::move(name)};
}

Result<Metadata> stat_at(int dir, const std::string& name) {
  struct stat st;
  int rc = name.empty() ? ::fstat(dir, &st) : ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
  if (rc != 0) return last_error();
  return Metadata::from_stat(st);
}

// openat2 of `name` in `dir` (`flags` with O_CLOEXEC, `resolve` with RESOLVE_CACHED): fails with
// EAGAIN where the lookup would have to read the disk. The descriptor, or -1 with errno set.
long open_cached_at(int dir, const char* name, uint64_t flags, uint64_t resolve) {
  struct open_how how = {};
  how.flags = flags | O_CLOEXEC;
  how.resolve = resolve | RESOLVE_CACHED;
  return ::syscall(SYS_openat2, dir, name, &how, sizeof how);
}

// `TrueFs::metadata_blocking` answered from the kernel's caches alone, in the caller's thread:
// the root and every name of the path are resolved only through entries already in the lookup
// cache (openat2 with RESOLVE_CACHED, which fails with EAGAIN where a lookup would read the
// disk) and the status is that of the resolved entry, so nothing here waits for the disk.
// Nothing when the caches cannot answer, or when the answer is an error other than a missing
// entry or a file where a directory should be: the blocking form then gives it, with its own
// wording. A status look is the most frequent call of the engine for a path, and a hand-off to
// the pool and back costs far more than the look itself.
std::optional<Result<Metadata>> metadata_cached(const Path& root, const Path& path,
                                                const std::vector<Path>& excludes) {
  if (g_force_component_walk.load() || g_no_openat2.load() || g_no_resolve_cached.load()) {
    return std::nullopt;
  }
  if (path_excluded(excludes, path)) return Result<Metadata>(permanent_error("excluded"));
  Result<std::vector<std::string>> comps = split_relative(path);
  if (!comps.ok()) return Result<Metadata>(comps.error());
  long rootfd = open_cached_at(AT_FDCWD, root.c_str(), O_PATH | O_DIRECTORY, 0);
  if (rootfd < 0) {
    if (errno == EINVAL) g_no_resolve_cached.store(true);
    return std::nullopt;
  }
  File root_dir(static_cast<int>(rootfd));
  File entry;
  if (!comps->empty()) {
    const std::string joined = joined_names(*comps, comps->size());
    long fd = open_cached_at(root_dir.fd(), joined.c_str(), O_PATH | O_NOFOLLOW,
                             RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
    if (fd < 0) {
      const int e = errno;
      if (e == ENOENT || e == ENOTDIR) return Result<Metadata>(sys_error(e));
      return std::nullopt;
    }
    entry = File(static_cast<int>(fd));
  }
  struct stat st;
  if (::fstat(entry.is_open() ? entry.fd() : root_dir.fd(), &st) != 0) return std::nullopt;
  return Result<Metadata>(Metadata::from_stat(st));
}

// `TrueFs::open_blocking` of a small file answered from the kernel's caches alone, in the
// caller's thread: the path resolved only through the lookup cache (as `metadata_cached` does),
// nothing opened for reading that is not a regular file (looked at through an O_PATH descriptor
// first, and again once open), and the bytes read only from the page cache (RWF_NOWAIT, which
// fails with EAGAIN where a read would wait for the disk). Nothing whenever anything is not so
// (a file longer than `chunk`, one changing size under the read, any failure): the blocking form
// then gives the answer, with its own wording. A check reads every new or changed file once, and
// nearly every one of them was written a moment before, so its pages are still cached.
std::optional<std::unique_ptr<ChunkRead>> open_cached(const Path& root, const Path& path,
                                                      uint64_t chunk) {
  if (g_force_component_walk.load() || g_no_openat2.load() || g_no_resolve_cached.load() ||
      g_no_read_nowait.load()) {
    return std::nullopt;
  }
  Result<std::vector<std::string>> comps = split_relative(path);
  if (!comps.ok() || comps->empty()) return std::nullopt;
  long rootfd = open_cached_at(AT_FDCWD, root.c_str(), O_PATH | O_DIRECTORY, 0);
  if (rootfd < 0) return std::nullopt;
  File root_dir(static_cast<int>(rootfd));
  const std::string joined = joined_names(*comps, comps->size());
  const uint64_t beneath = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  auto small_file = [chunk](int fd) -> std::optional<uint64_t> {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size > chunk) return std::nullopt;
    return size;
  };
  long entry = open_cached_at(root_dir.fd(), joined.c_str(), O_PATH | O_NOFOLLOW, beneath);
  if (entry < 0) return std::nullopt;
  if (!small_file(File(static_cast<int>(entry)).fd())) return std::nullopt;
  long opened = open_cached_at(root_dir.fd(), joined.c_str(),
                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, beneath);
  if (opened < 0) return std::nullopt;
  File file(static_cast<int>(opened));
  std::optional<uint64_t> size = small_file(file.fd());
  if (!size) return std::nullopt;
  Bytes whole;
  whole.reserve(*size + 4);
  whole.resize(*size);
  size_t filled = 0;
  while (filled < whole.size()) {
    struct iovec iov = {whole.data() + filled, whole.size() - filled};
    ssize_t n = ::preadv2(file.fd(), &iov, 1, static_cast<off_t>(filled), RWF_NOWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EOPNOTSUPP || errno == EINVAL)) g_no_read_nowait.store(true);
    if (n <= 0) return std::nullopt;
    filled += static_cast<size_t>(n);
  }
  // Not shorter than when the read began (a file cut meanwhile is the blocking form's failure).
  std::optional<uint64_t> after = small_file(file.fd());
  if (!after || *after < *size) return std::nullopt;
  std::unique_ptr<ChunkRead> one = std::make_unique<OneChunk>(std::move(whole));
  return one;
}

Status refuse_root(const char* what) {
  return permanent_error(fmt::format("the root itself cannot be {}", what));
}

// The leftovers a listing removes from the directory it lists (see `list_dir`).
struct Sweep {
  const Path& dir;     // the directory's root-relative path, for the log
  size_t removed = 0;  // how many went
};

// Removes `name` in `dir`, a temporary sibling another process left there: a file, a link or an
// empty directory (one that holds anything stays). True once it is gone. Nothing is flushed: a
// removal lost in a crash is only made again by the next sweep.
bool remove_leftover(int dir, const char* name) {
  if (::unlinkat(dir, name, 0) == 0) return true;
  return errno == EISDIR && ::unlinkat(dir, name, AT_REMOVEDIR) == 0;
}

// The entries of an open directory: names (temporary siblings left out) and whether each is a
// directory (not following links). With `sweep`, the temporary siblings that another process
// left there (`file::is_left_by_another_process`) are removed as they are met. Takes ownership
// of `dir`.
Result<std::vector<std::pair<std::string, bool>>> list_dir(File dir, Sweep* sweep = nullptr) {
  DIR* d = ::fdopendir(dir.fd());
  if (d == nullptr) return last_error();
  dir.release();
  std::vector<std::pair<std::string, bool>> out;
  for (;;) {
    errno = 0;
    struct dirent* ent = ::readdir(d);
    if (ent == nullptr) {
      int e = errno;
      ::closedir(d);
      if (e != 0) return sys_error(e);
      return out;
    }
    std::string_view name(ent->d_name);
    if (name == "." || name == "..") continue;
    if (is_temporary_sibling_name(name)) {
      if (sweep && file::is_left_by_another_process(name) &&
          remove_leftover(::dirfd(d), ent->d_name)) {
        ++sweep->removed;
        DOVRANEL_INFO(kTarget, "Removed {}: left behind by an operation that was cut short",
                      quote(sweep->dir / name));
      }
      continue;
    }
    bool is_dir = ent->d_type == DT_DIR;
    if (ent->d_type == DT_UNKNOWN) {
      struct stat st;
      is_dir = ::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
               S_ISDIR(st.st_mode);
    }
    out.emplace_back(std::string(name), is_dir);
  }
}

// One entry of a directory listed with the status of each entry.
struct Listed {
  std::string name;
  std::optional<Metadata> meta;  // None when the entry went between the listing and its look.
  bool is_dir = false;
};

// The entries of the directory `rel` below `root` (temporary siblings left out, those another
// process left removed), each looked at through the open directory, links not followed.
Result<std::vector<Listed>> list_with_status(const Path& root, const Path& rel) {
  DOVRANEL_TRY_ASSIGN(std::vector<std::string> comps, split_relative(rel));
  DOVRANEL_TRY_ASSIGN(File rootfd, open_root(root));
  DOVRANEL_TRY_ASSIGN(File dir, open_dir_beneath(rootfd.fd(), comps, comps.size(), true));
  // The listing takes a descriptor of its own; `dir` stays open for the looks.
  const int listed = ::fcntl(dir.fd(), F_DUPFD_CLOEXEC, 0);
  if (listed < 0) return last_error();
  Sweep sweep{rel};
  DOVRANEL_TRY_ASSIGN(auto names, list_dir(File(listed), &sweep));
  const int fd = dir.fd();
  std::vector<Listed> out;
  out.reserve(names.size());
  for (auto& [name, is_dir] : names) {
    Listed l{std::move(name), std::nullopt, is_dir};
    struct stat st;
    if (::fstatat(fd, l.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      l.meta = Metadata::from_stat(st);
      l.is_dir = S_ISDIR(st.st_mode);
    }
    out.push_back(std::move(l));
  }
  return out;
}

// Depth first, pre-order; every directory is read whole (each entry looked at) and closed before
// its entries are visited, so one handle at a time is open however deep the tree.
class TrueWalk final : public Walk {
 public:
  TrueWalk(Path root, Path start) : root_(std::move(root)), start_(std::move(start)) {}

  std::optional<Result<Path>> next() override {
    last_ = nullptr;
    if (!started_) {
      started_ = true;
      Result<Resolved> r = resolve(root_, start_);
      Result<Metadata> m = r.ok() ? stat_at(r->dir.fd(), r->name) : Result<Metadata>(r.error());
      if (is_not_found(m)) return std::nullopt;
      if (!m.ok()) return Result<Path>(wrap("error walking", start_, m.error()));
      if (m->is_dir()) pending_ = start_;
      start_meta_ = *m;
      last_ = &*start_meta_;
      return Result<Path>(start_);
    }
    for (;;) {
      if (pending_) {
        Path dir = std::move(*pending_);
        pending_.reset();
        auto entries = list_with_status(root_, dir);
        // Gone since it was reported (or no longer a directory): on a live tree that is a race
        // like any other, not a failure; whoever looks at the reported path sees what is there.
        // A root that went is still reported.
        if (is_not_found(entries) && open_root(root_).ok()) continue;
        if (!entries.ok()) return Result<Path>(wrap("error walking", dir, entries.error()));
        stack_.push_back(Frame{std::move(dir), std::move(*entries), 0});
      }
      if (stack_.empty()) return std::nullopt;
      Frame& f = stack_.back();
      if (f.next == f.entries.size()) {
        stack_.pop_back();
        continue;
      }
      const Listed& entry = f.entries[f.next++];
      Path child = f.dir / entry.name;
      if (entry.is_dir) pending_ = child;
      if (entry.meta) last_ = &*entry.meta;
      return Result<Path>(std::move(child));
    }
  }

  void skip_children() override { pending_.reset(); }
  const Metadata* metadata() const override { return last_; }

 private:
  struct Frame {
    Path dir;
    std::vector<Listed> entries;
    size_t next;
  };
  Path root_;
  Path start_;
  bool started_ = false;
  std::optional<Metadata> start_meta_;
  const Metadata* last_ = nullptr;  // Into `start_meta_` or an entry of the top frame.
  std::optional<Path> pending_;  // A directory reported but not yet listed.
  std::vector<Frame> stack_;
};

std::vector<std::string_view> components(const Path& p) {
  std::vector<std::string_view> out;
  for (const Path& c : p) {
    const std::string& s = c.native();
    if (s.empty() || s == ".") continue;
    out.push_back(std::string_view(s));
  }
  return out;
}

}  // namespace

// ---- Chunk streams -------------------------------------------------------------------------

awaitable<Result<std::optional<ByteView>>> ChunkRead::lend_chunk() {
  Result<std::optional<Bytes>> r = co_await next_chunk();
  if (!r.ok()) co_return r.error();
  if (!r->has_value()) co_return std::optional<ByteView>();
  lent_ = std::move(**r);
  co_return std::optional<ByteView>(ByteView(lent_));
}

awaitable<Result<std::optional<Bytes>>> OneChunk::next_chunk() {
  std::optional<Bytes> out = std::move(chunk_);
  chunk_.reset();
  co_return out;
}

AsyncReadToChunkRead::AsyncReadToChunkRead(File file, uint64_t chunk_size)
    : file_(std::move(file)) {
  if (chunk_size == 0) throw Fault("chunk size must not be 0");
  buffer_.resize(chunk_size);  // every byte lent is read into it first
}

awaitable<Result<size_t>> AsyncReadToChunkRead::fill() {
  // What the page cache holds is read here: a chunk that is all there is not handed to the pool
  // and back. The rest is read on the pool.
  const CachedRead cached = read_cached(file_.fd(), buffer_);
  if (cached.ended || cached.filled == buffer_.size()) co_return cached.filled;
  auto job = [this, from = cached.filled]() -> Result<size_t> {
    DOVRANEL_TRY_ASSIGN(size_t rest, file_.read_fill_blocking(std::span(buffer_).subspan(from)));
    return from + rest;
  };
  co_return co_await on_pool(std::move(job));
}

awaitable<Result<std::optional<Bytes>>> AsyncReadToChunkRead::next_chunk() {
  Result<size_t> filled = co_await fill();
  if (!filled.ok()) co_return filled.error();
  if (*filled == 0) co_return std::optional<Bytes>();
  Bytes chunk;
  chunk.reserve(*filled + compress::kChunkSpare);
  chunk.assign(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(*filled));
  co_return std::optional<Bytes>(std::move(chunk));
}

awaitable<Result<std::optional<ByteView>>> AsyncReadToChunkRead::lend_chunk() {
  Result<size_t> filled = co_await fill();
  if (!filled.ok()) co_return filled.error();
  if (*filled == 0) co_return std::optional<ByteView>();
  co_return std::optional<ByteView>(ByteView(buffer_.data(), *filled));
}

FileChunkWrite::FileChunkWrite(File file) : file_(std::move(file)) {
  buffer_.reserve(kBufferSize);
}

awaitable<Status> FileChunkWrite::write_chunk(ByteView chunk) {
  if (buffer_.size() + chunk.size() <= kBufferSize) {
    buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
    co_return Status();
  }
  auto job = [this, chunk]() -> Status {
    DOVRANEL_TRY(file_.write_all_blocking(ByteView(buffer_)));
    buffer_.clear();
    if (chunk.size() >= kBufferSize) {
      DOVRANEL_TRY(file_.write_all_blocking(chunk));
      file_.start_writeback(chunk.size());
      return {};
    }
    buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
    return {};
  };
  co_return co_await on_pool(std::move(job));
}

awaitable<Status> FileChunkWrite::flush() {
  if (buffer_.empty()) co_return Status();
  auto job = [this]() -> Status {
    DOVRANEL_TRY(file_.write_all_blocking(ByteView(buffer_)));
    buffer_.clear();
    return {};
  };
  co_return co_await on_pool(std::move(job));
}

// ---- Status records and fingerprints -------------------------------------------------------

Metadata Metadata::from_stat(const struct stat& st) {
  Metadata m;
  m.mode = static_cast<uint32_t>(st.st_mode);
  m.size = static_cast<uint64_t>(st.st_size);
  m.modified = Timespec{static_cast<int64_t>(st.st_mtim.tv_sec),
                        static_cast<uint32_t>(st.st_mtim.tv_nsec)};
  m.changed = Timespec{static_cast<int64_t>(st.st_ctim.tv_sec),
                       static_cast<uint32_t>(st.st_ctim.tv_nsec)};
  return m;
}

ModFingerprint ModFingerprint::from_metadata(const Metadata& m) {
  if (m.is_dir()) return ModFingerprint{Dir{}};
  return ModFingerprint{File{m.modified, m.size, m.mode, m.changed}};
}

Result<ModFingerprint> ModFingerprint::try_new(const Result<Metadata>& result) {
  if (is_not_found(result)) return ModFingerprint{Missing{}};
  if (!result.ok()) return ann_err(result.error(), "getting fingerprint");
  return from_metadata(*result);
}

std::string debug_string(const ModFingerprint& f) {
  auto time = [](const std::optional<Timespec>& t) {
    return t ? fmt::format("Some({}.{:09})", t->sec, t->nsec) : std::string("None");
  };
  if (std::holds_alternative<ModFingerprint::Missing>(f.value)) return "Missing";
  if (std::holds_alternative<ModFingerprint::Dir>(f.value)) return "Dir";
  const auto& x = std::get<ModFingerprint::File>(f.value);
  std::string mode = x.mode ? fmt::format("Some({:o})", *x.mode) : std::string("None");
  return fmt::format("File {{ modified: {}, size: {}, mode: {}, changed: {} }}", time(x.modified),
                     x.size, mode, time(x.changed));
}

std::ostream& operator<<(std::ostream& os, const ModFingerprint& f) {
  return os << debug_string(f);
}

// ---- The real tree -------------------------------------------------------------------------

awaitable<Status> Fs::rename_or_delete_batched(Path from, Path path, DirSyncs&) const {
  return rename_or_delete(std::move(from), std::move(path));
}
awaitable<Status> Fs::create_dir_batched(Path path, DirSyncs&) const {
  return create_dir(std::move(path));
}
awaitable<Status> Fs::create_dir_all_batched(Path path, DirSyncs&) const {
  return create_dir_all(std::move(path));
}
awaitable<Status> Fs::remove_dir_batched(Path path, DirSyncs&) const {
  return remove_dir(std::move(path));
}
awaitable<Status> Fs::remove_file_batched(Path path, DirSyncs&) const {
  return remove_file(std::move(path));
}
awaitable<Status> Fs::create_link_batched(Path path, Path target, DirSyncs&) const {
  return create_link(std::move(path), std::move(target));
}

namespace {

// Puts `entry` at `path` through the plain operations of `fs`, replacing what stands there.
awaitable<Status> put_plainly(const Fs& fs, const Path& path, const NewEntry& entry,
                              DirSyncs* syncs) {
  Status done;
  if (entry.kind == NewEntry::Kind::File) {
    if (syncs) {
      done = co_await fs.rename_or_delete_batched(entry.source, path, *syncs);
    } else {
      done = co_await fs.rename_or_delete(entry.source, path);
    }
  } else if (entry.kind == NewEntry::Kind::Link) {
    if (syncs) {
      done = co_await fs.create_link_batched(path, entry.source, *syncs);
    } else {
      done = co_await fs.create_link(path, entry.source);
    }
  } else if (syncs) {
    done = co_await fs.create_dir_batched(path, *syncs);
  } else {
    done = co_await fs.create_dir(path);
  }
  co_return done;
}

}  // namespace

awaitable<Status> Fs::create_new(Path path, NewEntry entry, DirSyncs* syncs) const {
  Result<Metadata> m = co_await metadata(path);
  if (m.ok() && !(entry.kind == NewEntry::Kind::Dir && m->is_dir())) {
    co_return sys_error(EEXIST);
  }
  if (!m.ok() && !is_not_found(m)) co_return m.error();
  Status done = co_await put_plainly(*this, path, entry, syncs);
  co_return done;
}

namespace {

// Fails unless `path`, looked at through `fs`, holds the file or link `seen` describes.
awaitable<Status> look_seen_through(const Fs& fs, const Path& path, const ModFingerprint& seen) {
  Result<Metadata> m = co_await fs.metadata(path);
  if (!m.ok() && !is_not_found(m)) co_return m.error();
  if (!m.ok() || m->is_dir() || !(ModFingerprint::from_metadata(*m) == seen)) {
    co_return changed_since_seen();
  }
  co_return Status();
}

}  // namespace

awaitable<Status> Fs::replace_seen(Path path, NewEntry entry, ModFingerprint seen,
                                   DirSyncs* syncs) const {
  Status looked = co_await look_seen_through(*this, path, seen);
  if (!looked.ok()) co_return looked;
  Status done = co_await put_plainly(*this, path, entry, syncs);
  co_return done;
}

awaitable<Status> Fs::remove_seen(Path path, ModFingerprint seen, DirSyncs* syncs) const {
  Status looked = co_await look_seen_through(*this, path, seen);
  if (!looked.ok()) co_return looked;
  Status done;
  if (syncs) {
    done = co_await remove_file_batched(path, *syncs);
  } else {
    done = co_await remove_file(path);
  }
  co_return done;
}

awaitable<Status> move_staged(const Fs& fs, Path from, Path path, MoveOver over,
                              std::optional<ModFingerprint> seen, DirSyncs* syncs) {
  NewEntry file{NewEntry::Kind::File, std::move(from)};
  Status moved;
  switch (over) {
    case MoveOver::Nothing:
      moved = co_await fs.create_new(std::move(path), std::move(file), syncs);
      break;
    case MoveOver::Seen:
      moved = co_await fs.replace_seen(std::move(path), std::move(file), *seen, syncs);
      break;
    case MoveOver::Anything:
      moved = co_await put_plainly(fs, path, file, syncs);
      break;
  }
  co_return moved;
}

awaitable<Status> Fs::write_whole(Path path, ByteView content, bool executable, MoveOver over,
                                  std::optional<ModFingerprint> seen, DirSyncs* syncs) const {
  // Kept until the move has ended: destroying it earlier would remove the file being moved.
  Result<StagingFile> staged = co_await make_staging_file(executable);
  if (!staged.ok()) co_return staged.error();
  std::unique_ptr<ChunkWrite> sink = co_await write(path, staged->take_file());
  if (!content.empty()) {
    Status w = co_await sink->write_chunk(content);
    if (!w.ok()) co_return w;
  }
  Status flushed = co_await sink->flush();
  if (!flushed.ok()) co_return flushed;
  sink.reset();
  co_return co_await move_staged(*this, staged->path(), std::move(path), over, std::move(seen),
                                 syncs);
}

awaitable<Status> Fs::rename_beside(Path path, Path name) const {
  (void)path;
  (void)name;
  co_return make_error("renaming is not available");
}

bool path_excluded(const std::vector<Path>& excludes, const Path& path) {
  std::vector<std::string_view> comps = components(path);
  for (const Path& e : excludes) {
    std::vector<std::string_view> ec = components(e);
    if (ec.size() > comps.size()) continue;
    if (std::equal(ec.begin(), ec.end(), comps.begin())) return true;
  }
  return false;
}

TrueFs::TrueFs(Path root, std::shared_ptr<const Config> config, Excludes excludes,
               WatchFn watcher)
    : root_(std::move(root)),
      config_(std::move(config)),
      excludes_(excludes ? std::move(excludes) : std::make_shared<const std::vector<Path>>()),
      watcher_(std::move(watcher)) {}

bool TrueFs::excludes(const Path& path) const { return path_excluded(*excludes_, path); }

Result<Metadata> TrueFs::metadata_blocking(const Path& path) const {
  if (excludes(path)) return permanent_error("excluded");
  DOVRANEL_TRY_ASSIGN(Resolved r, resolve(root_, path));
  return stat_at(r.dir.fd(), r.name);
}

Result<std::unique_ptr<ChunkRead>> TrueFs::open_blocking(const Path& path) const {
  DOVRANEL_TRY_ASSIGN(Resolved r, resolve(root_, path));
  if (r.name.empty()) return permanent_error("not a regular file");
  // Checked before opening so that nothing but a regular file is ever opened for reading, and
  // again on the open file in case the entry was replaced in between (non-blocking, so a FIFO
  // put there meanwhile cannot hang the open).
  DOVRANEL_TRY_ASSIGN(Metadata before, stat_at(r.dir.fd(), r.name));
  if (!before.is_file()) return permanent_error("not a regular file");
  int fd = ::openat(r.dir.fd(), r.name.c_str(),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return last_error();
  File file(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return last_error();
  if (!S_ISREG(st.st_mode)) return permanent_error("not a regular file");
  uint64_t chunk = config_->file_chunk_size;
  uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size > chunk) {
    std::unique_ptr<ChunkRead> stream = std::make_unique<AsyncReadToChunkRead>(std::move(file), chunk);
    return stream;
  }
  Bytes whole;
  whole.reserve(size + 4);
  whole.resize(size);
  DOVRANEL_TRY_ASSIGN(size_t filled, file.read_fill_blocking(whole));
  if (filled < size) return Error("failed to fill whole buffer");
  std::unique_ptr<ChunkRead> one = std::make_unique<OneChunk>(std::move(whole));
  return one;
}

Status TrueFs::rename_or_delete_blocking(const Path& from, const Path& path,
                                         DirSyncs* syncs) const {
  auto fail = [&](const Error& e) {
    return e.with_text(
        fmt::format("error renaming {} -> {}: {}", quote(from), quote(path), e.text()));
  };
  Result<Resolved> r = resolve(root_, path);
  if (!r.ok()) return fail(r.error());
  if (r->name.empty()) return fail(refuse_root("replaced").error());
  Status moved = move_into_blocking(from, r->dir.fd(), r->name, true, syncs);
  if (!moved.ok()) return fail(moved.error());
  return {};
}

Status TrueFs::create_dir_blocking(const Path& path, DirSyncs* syncs) const {
  auto fail = [&](const Error& e) { return wrap("error creating directory", path, e); };
  Result<Resolved> r = resolve(root_, path);
  if (!r.ok()) return fail(r.error());
  int dir = r->dir.fd();
  if (r->name.empty()) return {};  // The root, which `resolve` has just opened.
  const char* name = r->name.c_str();
  if (::mkdirat(dir, name, 0777) != 0) {
    if (errno != EEXIST) return fail(last_error());
    struct stat st;
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(last_error());
    if (S_ISDIR(st.st_mode)) return {};
    // A file or link stands where the directory must be: the directory replaces it.
    if (::unlinkat(dir, name, 0) != 0) return fail(last_error());
    if (::mkdirat(dir, name, 0777) != 0) return fail(last_error());
  }
  Status done = finish_dir_blocking(dir, syncs);
  if (!done.ok()) return fail(done.error());
  return {};
}

Status TrueFs::create_dir_all_blocking(const Path& path, DirSyncs* syncs) const {
  auto fail = [&](const Error& e) { return wrap("error creating", path, e); };
  Result<std::vector<std::string>> comps = split_relative(path);
  if (!comps.ok()) return fail(comps.error());
  Result<File> cur = open_root(root_);
  for (size_t i = 0; i < comps->size() && cur.ok(); ++i) {
    const std::string& c = (*comps)[i];
    if (::mkdirat(cur->fd(), c.c_str(), 0777) == 0) {
      Status done = finish_dir_blocking(cur->fd(), syncs);
      if (!done.ok()) return fail(done.error());
    } else if (errno != EEXIST) {
      return fail(last_error());
    }
    cur = open_child_dir(cur->fd(), c, false);
  }
  if (!cur.ok()) return fail(cur.error());
  return {};
}

Status TrueFs::remove_dir_blocking(const Path& path, DirSyncs* syncs) const {
  auto fail = [&](const Error& e) { return wrap("error removing", path, e); };
  Result<Resolved> r = resolve(root_, path);
  if (!r.ok()) return fail(r.error());
  if (r->name.empty()) return fail(refuse_root("removed").error());
  const int dir = r->dir.fd();
  const char* name = r->name.c_str();
  if (::unlinkat(dir, name, AT_REMOVEDIR) != 0) {
    const int e = errno;
    if (e != ENOTEMPTY && e != EEXIST) return fail(sys_error(e));
    // What operations cut short left in it does not keep it: that goes, and it is removed again.
    Result<File> listed = open_child_dir(dir, r->name, true);
    Sweep sweep{path};
    if (listed.ok()) (void)list_dir(std::move(*listed), &sweep);
    if (sweep.removed == 0) return fail(sys_error(e));
    if (::unlinkat(dir, name, AT_REMOVEDIR) != 0) return fail(last_error());
  }
  Status done = finish_dir_blocking(dir, syncs);
  if (!done.ok()) return fail(done.error());
  return {};
}

Status TrueFs::remove_file_blocking(const Path& path, DirSyncs* syncs) const {
  auto fail = [&](const Error& e) { return wrap("error removing", path, e); };
  Result<Resolved> r = resolve(root_, path);
  if (!r.ok()) return fail(r.error());
  if (r->name.empty()) return fail(refuse_root("removed").error());
  if (::unlinkat(r->dir.fd(), r->name.c_str(), 0) != 0) return fail(last_error());
  Status done = finish_dir_blocking(r->dir.fd(), syncs);
  if (!done.ok()) return fail(done.error());
  return {};
}

Result<std::vector<Path>> TrueFs::read_dir_blocking(const Path& path) const {
  Result<std::vector<std::string>> comps = split_relative(path);
  if (!comps.ok()) return wrap("error reading", path, comps.error());
  Result<File> rootfd = open_root(root_);
  if (!rootfd.ok()) return wrap("error reading", path, rootfd.error());
  Result<File> dir = open_dir_beneath(rootfd->fd(), *comps, comps->size(), true);
  if (!dir.ok()) return wrap("error reading", path, dir.error());
  // An error fetching an entry keeps its own text.
  DOVRANEL_TRY_ASSIGN(auto entries, list_dir(std::move(*dir)));
  std::vector<Path> out;
  out.reserve(entries.size());
  for (auto& [name, is_dir] : entries) out.push_back(path / name);
  return out;
}

Result<Path> TrueFs::read_link_blocking(const Path& path) const {
  auto fail = [&](const Error& e) { return wrap("error reading symlink", path, e); };
  Result<Resolved> r = resolve(root_, path);
  if (!r.ok()) return fail(r.error());
  if (r->name.empty()) return fail(sys_error(EINVAL));
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(r->dir.fd(), r->name.c_str(), buf.data(), buf.size());
    if (n < 0) return fail(last_error());
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return Path(std::move(buf));
    }
    buf.resize(buf.size() * 2);
  }
}

Status TrueFs::create_link_blocking(const Path& path, const Path& target,
                                    DirSyncs* syncs) const {
  auto fail = [&](const Error& e) { return wrap("error creating symlink at", path, e); };
  if (target.native().find('\0') != std::string::npos) {
    return fail(permanent_error("NUL byte in the link target"));
  }
  // No system makes a link without a target.
  if (target.empty()) return fail(permanent_error("empty link target"));
  Result<Resolved> r = resolve(root_, path);
  if (!r.ok()) return fail(r.error());
  if (r->name.empty()) return fail(refuse_root("replaced").error());
  int dir = r->dir.fd();
  // Made beside the target and renamed over it, so an existing file or link is replaced in one
  // step; a directory in the way makes the rename fail.
  std::string sibling = temporary_sibling_name();
  if (::symlinkat(target.c_str(), dir, sibling.c_str()) != 0) return fail(last_error());
  if (::renameat(dir, sibling.c_str(), dir, r->name.c_str()) != 0) {
    Error err = last_error();
    ::unlinkat(dir, sibling.c_str(), 0);
    return fail(err);
  }
  Status done = finish_dir_blocking(dir, syncs);
  if (!done.ok()) return fail(done.error());
  return {};
}

namespace {

// The directory and name where `entry` is to be put at `path` (never the root itself); a link
// target no link can have is refused.
Result<Resolved> resolve_for(const Path& root, const Path& path, const NewEntry& entry) {
  if (entry.kind == NewEntry::Kind::Link &&
      (entry.source.empty() || entry.source.native().find('\0') != std::string::npos)) {
    return permanent_error("invalid link target");
  }
  DOVRANEL_TRY_ASSIGN(Resolved r, resolve(root, path));
  if (r.name.empty()) return refuse_root("replaced").error();
  return r;
}

// Whether `a` and `b` describe one file (or link) in one state: the same inode, type,
// permissions, size and modification time. The change time is left out: moving the file to
// another name moves it on.
bool same_unchanged(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode &&
         a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// The last look at `name` in `dir`, into `st`: it must hold the file or link `seen` describes.
Status look_seen(int dir, const std::string& name, const ModFingerprint& seen, struct stat& st) {
  if (!std::holds_alternative<ModFingerprint::File>(seen.value)) return changed_since_seen();
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? changed_since_seen() : last_error();
  }
  if (S_ISDIR(st.st_mode) || !(ModFingerprint::from_metadata(Metadata::from_stat(st)) == seen)) {
    return changed_since_seen();
  }
  return {};
}

// Keeps what stood at `path` and could not be put back (it changed twice while the engine
// replaced or removed it, or the move back failed), now at the temporary sibling `aside` in
// `dir`: it is renamed to a kept name, which no sweep takes for a leftover, and a WARN says
// where it is kept.
Error kept_aside(int dir, const Path& path, const std::string& aside,
                 std::string_view while_what) {
  const std::string kept = file::kept_sibling_name();
  if (int e = rename_entry(dir, aside.c_str(), dir, kept.c_str(), false); e != 0) {
    // Still under the name of an operation cut short, which a later process removes: said so.
    auto text = [&](const std::string& at) {
      return fmt::format("changed while it was {}; what stood there is at {} and could not be "
                         "renamed to be kept ({}), so a later start removes it",
                         while_what, at, sys_error(e).text());
    };
    DOVRANEL_WARN(kTarget, "{} {}", quote(path), text(quote(path.parent_path() / aside)));
    return changed_since_seen().with_text(text(aside));
  }
  // The kept name is on disk before the user is told of it: under the sibling's name, a crash
  // would leave it to the next start's sweep.
  if (Status flushed = file::finish_dir_blocking(dir, nullptr); !flushed.ok()) {
    DOVRANEL_WARN(kTarget, "{}: {}", quote(path.parent_path()), flushed.error().text());
  }
  DOVRANEL_WARN(kTarget, "{} changed while it was {}; what stood there is kept as {}",
                quote(path), while_what, quote(path.parent_path() / kept));
  return changed_since_seen().with_text(
      fmt::format("changed while it was {}; what stood there is kept as {}", while_what, kept));
}

}  // namespace

Status TrueFs::remove_seen_blocking(const Path& path, const ModFingerprint& seen,
                                    DirSyncs* syncs) const {
  auto fail = [&](const Error& e) { return wrap("error removing", path, e); };
  Result<Resolved> r = resolve(root_, path);
  if (!r.ok()) return fail(r.error());
  if (r->name.empty()) return fail(refuse_root("removed").error());
  const int dir = r->dir.fd();
  const std::string& name = r->name;
  struct stat old;
  Status looked = look_seen(dir, name, seen, old);
  if (!looked.ok()) return fail(looked.error());
  if (std::function<void()> hook = before_swap_hook()) hook();
  // Moved aside first: what goes must be found to be the entry of the last look, unchanged.
  const std::string aside = temporary_sibling_name();
  if (int e = rename_entry(dir, name.c_str(), dir, aside.c_str(), false); e != 0) {
    return fail(e == ENOENT ? changed_since_seen() : sys_error(e));
  }
  if (std::function<void()> hook = after_swap_hook()) hook();
  struct stat out;
  if (::fstatat(dir, aside.c_str(), &out, AT_SYMLINK_NOFOLLOW) != 0 || !same_unchanged(out, old)) {
    // Put back where it was; something put at the path meanwhile is left there.
    if (rename_entry(dir, aside.c_str(), dir, name.c_str(), false) != 0) {
      return fail(kept_aside(dir, path, aside, "removed"));
    }
    return fail(changed_since_seen());
  }
  if (::unlinkat(dir, aside.c_str(), 0) != 0) return fail(last_error());
  Status done = finish_dir_blocking(dir, syncs);
  if (!done.ok()) return fail(done.error());
  return {};
}

awaitable<Status> TrueFs::remove_seen(Path path, ModFingerprint seen, DirSyncs* syncs) const {
  auto job = [this, path = std::move(path), seen = std::move(seen), syncs] {
    return remove_seen_blocking(path, seen, syncs);
  };
  co_return co_await on_pool(std::move(job));
}

Status TrueFs::replace_seen_blocking(const Path& path, const NewEntry& entry,
                                     const ModFingerprint& seen, DirSyncs* syncs) const {
  auto fail = [&](const Error& e) { return wrap("error replacing", path, e); };
  Result<Resolved> r = resolve_for(root_, path, entry);
  if (!r.ok()) return fail(r.error());
  const int dir = r->dir.fd();
  const std::string& name = r->name;
  // The last look, and the entry that the one replacing it must be found to have taken the
  // place of.
  struct stat old;
  Status looked = look_seen(dir, name, seen, old);
  if (!looked.ok()) return fail(looked.error());
  // The new entry is made beside the old one, then the two swap names.
  const std::string sibling = temporary_sibling_name();
  switch (entry.kind) {
    case NewEntry::Kind::File: {
      Status placed = place_file_blocking(entry.source, dir, sibling, &name, false);
      if (!placed.ok()) return fail(placed.error());
      break;
    }
    case NewEntry::Kind::Link:
      if (::symlinkat(entry.source.c_str(), dir, sibling.c_str()) != 0) return fail(last_error());
      break;
    case NewEntry::Kind::Dir:
      if (::mkdirat(dir, sibling.c_str(), 0777) != 0) return fail(last_error());
      break;
  }
  const int remove_flags = entry.kind == NewEntry::Kind::Dir ? AT_REMOVEDIR : 0;
  struct stat made;
  if (::fstatat(dir, sibling.c_str(), &made, AT_SYMLINK_NOFOLLOW) != 0) {
    Error err = last_error();
    ::unlinkat(dir, sibling.c_str(), remove_flags);
    return fail(err);
  }
  if (std::function<void()> hook = before_swap_hook()) hook();
  if (::renameat2(dir, sibling.c_str(), dir, name.c_str(), RENAME_EXCHANGE) != 0) {
    const int e = errno;
    if (e != EINVAL && e != ENOSYS) {
      ::unlinkat(dir, sibling.c_str(), remove_flags);
      return fail(e == ENOENT ? changed_since_seen() : sys_error(e));
    }
    // A file system that cannot swap: look once more, then replace (a change in between is
    // lost to the rename, which only ever happens on such file systems).
    struct stat now;
    if (::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
        !same_unchanged(now, old) || now.st_ctim.tv_sec != old.st_ctim.tv_sec ||
        now.st_ctim.tv_nsec != old.st_ctim.tv_nsec) {
      ::unlinkat(dir, sibling.c_str(), remove_flags);
      return fail(changed_since_seen());
    }
    if (::renameat(dir, sibling.c_str(), dir, name.c_str()) != 0) {
      Error err = last_error();
      ::unlinkat(dir, sibling.c_str(), remove_flags);
      return fail(err);
    }
  } else {
    if (std::function<void()> hook = after_swap_hook()) hook();
    // What came out must be the entry of the last look, unchanged since; else it goes back.
    struct stat out;
    const bool seen_one = ::fstatat(dir, sibling.c_str(), &out, AT_SYMLINK_NOFOLLOW) == 0 &&
                          same_unchanged(out, old);
    if (!seen_one) {
      // Swapped back; failing that, what came out stays where it is, and the new entry at the
      // path is what the entry is decided again with.
      if (::renameat2(dir, sibling.c_str(), dir, name.c_str(), RENAME_EXCHANGE) != 0) {
        return fail(kept_aside(dir, path, sibling, "replaced"));
      }
      struct stat back;
      if (::fstatat(dir, sibling.c_str(), &back, AT_SYMLINK_NOFOLLOW) == 0 &&
          back.st_dev == made.st_dev && back.st_ino == made.st_ino) {
        ::unlinkat(dir, sibling.c_str(), remove_flags);
        return fail(changed_since_seen());
      }
      // Replaced once more between the two swaps: whatever came back out is kept.
      return fail(kept_aside(dir, path, sibling, "replaced"));
    }
    if (::unlinkat(dir, sibling.c_str(), 0) != 0) return fail(last_error());
  }
  Status done = finish_dir_blocking(dir, syncs);
  if (!done.ok()) return fail(done.error());
  return {};
}

awaitable<Status> TrueFs::replace_seen(Path path, NewEntry entry, ModFingerprint seen,
                                       DirSyncs* syncs) const {
  auto job = [this, path = std::move(path), entry = std::move(entry), seen = std::move(seen),
              syncs] { return replace_seen_blocking(path, entry, seen, syncs); };
  co_return co_await on_pool(std::move(job));
}

Status TrueFs::create_new_blocking(const Path& path, const NewEntry& entry,
                                  DirSyncs* syncs) const {
  auto fail = [&](const Error& e) { return wrap("error creating", path, e); };
  Result<Resolved> r = resolve_for(root_, path, entry);
  if (!r.ok()) return fail(r.error());
  int dir = r->dir.fd();
  const char* name = r->name.c_str();
  switch (entry.kind) {
    case NewEntry::Kind::File: {
      Status moved = move_into_blocking(entry.source, dir, r->name, false, syncs, false);
      if (!moved.ok()) return fail(moved.error());
      return {};
    }
    case NewEntry::Kind::Link:
      // Made at the name itself: an entry there makes it fail.
      if (::symlinkat(entry.source.c_str(), dir, name) != 0) return fail(last_error());
      break;
    case NewEntry::Kind::Dir:
      if (::mkdirat(dir, name, 0777) != 0) {
        if (errno != EEXIST) return fail(last_error());
        struct stat st;
        if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(last_error());
        if (S_ISDIR(st.st_mode)) return {};
        return fail(sys_error(EEXIST));
      }
      break;
  }
  Status done = finish_dir_blocking(dir, syncs);
  if (!done.ok()) return fail(done.error());
  return {};
}

awaitable<Status> TrueFs::create_new(Path path, NewEntry entry, DirSyncs* syncs) const {
  auto job = [this, path = std::move(path), entry = std::move(entry), syncs] {
    return create_new_blocking(path, entry, syncs);
  };
  co_return co_await on_pool(std::move(job));
}

Status TrueFs::rename_beside_blocking(const Path& path, const Path& name) const {
  auto fail = [&](const Error& e) {
    return e.with_text(fmt::format("error renaming {} -> {}: {}", quote(path), quote(name), e.text()));
  };
  const std::string& n = name.native();
  if (n.empty() || n == "." || n == ".." || n.find('/') != std::string::npos ||
      n.find('\0') != std::string::npos) {
    return fail(permanent_error("not a plain name"));
  }
  Result<Resolved> r = resolve(root_, path);
  if (!r.ok()) return fail(r.error());
  if (r->name.empty()) return fail(refuse_root("renamed").error());
  int dir = r->dir.fd();
  if (::renameat2(dir, r->name.c_str(), dir, n.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno != EINVAL && errno != ENOSYS) return fail(last_error());
    // A file system without the no-replace flag: look first (a name taken in between is lost to
    // the rename, which only ever happens on such file systems).
    struct stat st;
    if (::fstatat(dir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return fail(sys_error(EEXIST));
    if (::renameat(dir, r->name.c_str(), dir, n.c_str()) != 0) return fail(last_error());
  }
  Status done = finish_dir_blocking(dir, nullptr);
  if (!done.ok()) return fail(done.error());
  return {};
}

Status TrueFs::write_whole_blocking(const Path& path, ByteView content, bool executable,
                                    MoveOver over, const std::optional<ModFingerprint>& seen,
                                    DirSyncs* syncs) const {
  Result<StagingFile> staged = make_staging_file_blocking(executable);
  if (!staged.ok()) return staged.error();
  if (!content.empty()) DOVRANEL_TRY(staged->file().write_all_blocking(content));
  // Closed before the move, as a staging file written through `write` is.
  (void)staged->take_file();
  const NewEntry file{NewEntry::Kind::File, staged->path()};
  Status moved;
  switch (over) {
    case MoveOver::Nothing:
      moved = create_new_blocking(path, file, syncs);
      break;
    case MoveOver::Seen:
      moved = replace_seen_blocking(path, file, *seen, syncs);
      break;
    case MoveOver::Anything:
      moved = rename_or_delete_blocking(file.source, path, syncs);
      break;
  }
  if (moved.ok()) staged->moved();
  return moved;
}

awaitable<Status> TrueFs::write_whole(Path path, ByteView content, bool executable,
                                      MoveOver over, std::optional<ModFingerprint> seen,
                                      DirSyncs* syncs) const {
  auto job = [this, path = std::move(path), content, executable, over, seen = std::move(seen),
              syncs] { return write_whole_blocking(path, content, executable, over, seen, syncs); };
  co_return co_await on_pool(std::move(job));
}

awaitable<Status> TrueFs::rename_beside(Path path, Path name) const {
  auto job = [this, path = std::move(path), name = std::move(name)] {
    return rename_beside_blocking(path, name);
  };
  co_return co_await on_pool(std::move(job));
}

awaitable<Result<Metadata>> TrueFs::metadata(Path path) const {
  if (std::optional<Result<Metadata>> cached = metadata_cached(root_, path, *excludes_)) {
    co_return std::move(*cached);
  }
  auto job = [this, path = std::move(path)] { return metadata_blocking(path); };
  co_return co_await on_pool(std::move(job));
}

awaitable<Result<std::unique_ptr<ChunkRead>>> TrueFs::open(Path path) const {
  if (std::optional<std::unique_ptr<ChunkRead>> cached =
          open_cached(root_, path, config_->file_chunk_size)) {
    co_return std::move(*cached);
  }
  auto job = [this, path = std::move(path)] { return open_blocking(path); };
  co_return co_await on_pool(std::move(job));
}

awaitable<std::unique_ptr<ChunkWrite>> TrueFs::write(Path /*path*/, File file) const {
  std::unique_ptr<ChunkWrite> sink = std::make_unique<FileChunkWrite>(std::move(file));
  co_return sink;
}

awaitable<Status> TrueFs::rename_or_delete(Path from, Path path) const {
  auto job = [this, from = std::move(from), path = std::move(path)] {
    return rename_or_delete_blocking(from, path);
  };
  co_return co_await on_pool(std::move(job));
}

awaitable<Result<async_util::Receiver<WatchEvent>>> TrueFs::watch() const {
  using R = Result<async_util::Receiver<WatchEvent>>;
  if (!watcher_) co_return R(Error("watching is not available"));
  auto job = [this]() -> R { return watcher_(root_, excludes_); };
  co_return co_await on_pool(std::move(job));
}

awaitable<Status> TrueFs::create_dir(Path path) const {
  auto job = [this, path = std::move(path)] { return create_dir_blocking(path); };
  co_return co_await on_pool(std::move(job));
}

awaitable<Status> TrueFs::create_dir_all(Path path) const {
  auto job = [this, path = std::move(path)] { return create_dir_all_blocking(path); };
  co_return co_await on_pool(std::move(job));
}

awaitable<Status> TrueFs::remove_dir(Path path) const {
  auto job = [this, path = std::move(path)] { return remove_dir_blocking(path); };
  co_return co_await on_pool(std::move(job));
}

awaitable<Status> TrueFs::remove_file(Path path) const {
  auto job = [this, path = std::move(path)] { return remove_file_blocking(path); };
  co_return co_await on_pool(std::move(job));
}

awaitable<Result<std::vector<Path>>> TrueFs::read_dir(Path path) const {
  auto job = [this, path = std::move(path)] { return read_dir_blocking(path); };
  co_return co_await on_pool(std::move(job));
}

awaitable<Result<Path>> TrueFs::read_link(Path path) const {
  auto job = [this, path = std::move(path)] { return read_link_blocking(path); };
  co_return co_await on_pool(std::move(job));
}

awaitable<Status> TrueFs::create_link(Path path, Path target) const {
  auto job = [this, path = std::move(path), target = std::move(target)] {
    return create_link_blocking(path, target);
  };
  co_return co_await on_pool(std::move(job));
}

awaitable<Status> TrueFs::rename_or_delete_batched(Path from, Path path, DirSyncs& syncs) const {
  auto job = [this, from = std::move(from), path = std::move(path), s = &syncs] {
    return rename_or_delete_blocking(from, path, s);
  };
  co_return co_await on_pool(std::move(job));
}

awaitable<Status> TrueFs::create_dir_batched(Path path, DirSyncs& syncs) const {
  auto job = [this, path = std::move(path), s = &syncs] { return create_dir_blocking(path, s); };
  co_return co_await on_pool(std::move(job));
}

awaitable<Status> TrueFs::create_dir_all_batched(Path path, DirSyncs& syncs) const {
  auto job = [this, path = std::move(path), s = &syncs] { return create_dir_all_blocking(path, s); };
  co_return co_await on_pool(std::move(job));
}

awaitable<Status> TrueFs::remove_dir_batched(Path path, DirSyncs& syncs) const {
  auto job = [this, path = std::move(path), s = &syncs] { return remove_dir_blocking(path, s); };
  co_return co_await on_pool(std::move(job));
}

awaitable<Status> TrueFs::remove_file_batched(Path path, DirSyncs& syncs) const {
  auto job = [this, path = std::move(path), s = &syncs] { return remove_file_blocking(path, s); };
  co_return co_await on_pool(std::move(job));
}

awaitable<Status> TrueFs::create_link_batched(Path path, Path target, DirSyncs& syncs) const {
  auto job = [this, path = std::move(path), target = std::move(target), s = &syncs] {
    return create_link_blocking(path, target, s);
  };
  co_return co_await on_pool(std::move(job));
}

Bytes TrueFs::path_to_bytes(const Path& path) const { return wpath::path_to_bytes(path); }

Result<Path> TrueFs::bytes_to_path(ByteView bytes) const { return wpath::bytes_to_path(bytes); }

std::unique_ptr<Walk> TrueFs::walk(const Path& path) const {
  return std::make_unique<TrueWalk>(root_, path);
}

FsPtr FsBuilder::build() const {
  auto real = std::make_shared<const TrueFs>(root, config, excludes, watcher);
  if (!compress) return real;
  // Compression sits directly over the real tree so that every layer above (sealing) sees and
  // produces compressed chunks: sealed bytes do not compress.
  return std::make_shared<const Decorate<compress::SnappyDecorator>>(
      real, std::make_shared<const compress::SnappyDecorator>());
}

namespace test_hooks {
void force_component_walk(bool on) { g_force_component_walk.store(on); }
void before_replace_swap(std::function<void()> hook) {
  std::lock_guard g(g_before_swap_mu);
  g_before_swap = std::move(hook);
}
void after_replace_swap(std::function<void()> hook) {
  std::lock_guard g(g_before_swap_mu);
  g_after_swap = std::move(hook);
}
}  // namespace test_hooks

}  // namespace dovranel::fs
