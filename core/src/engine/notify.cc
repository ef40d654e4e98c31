#include "engine/notify.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/log.h"

namespace dovranel::notify {

namespace detail {
struct WatcherState {
  ~WatcherState() {
    if (stop_fd >= 0) ::close(stop_fd);
  }
  int stop_fd = -1;  // The eventfd; lives as long as the state, so `stop` never hits a reused fd.
  std::atomic<size_t> watches{0};
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;  // Guarded by mu.
};
}  // namespace detail

namespace {

constexpr uint32_t kMask = IN_ATTRIB | IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MODIFY |
                           IN_MOVE_SELF | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE |
                           IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

// The kinds an event carries, in the order the reason text names them.
std::string kinds_text(uint32_t mask) {
  struct Kind {
    uint32_t bits;
    const char* name;
  };
  static const Kind kKinds[] = {
      {IN_ATTRIB, "CHMOD"},
      {IN_CREATE, "CREATE"},
      {IN_DELETE | IN_DELETE_SELF, "REMOVE"},
      {IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF, "RENAME"},
      {IN_MODIFY, "WRITE"},
      {IN_CLOSE_WRITE, "CLOSE_WRITE"},
      {IN_Q_OVERFLOW, "RESCAN"},
  };
  std::string out;
  for (const Kind& k : kKinds) {
    if ((mask & k.bits) == 0) continue;
    if (!out.empty()) out += " | ";
    out += k.name;
  }
  return out.empty() ? "(empty)" : out;
}

// `p` with the leading components `prefix` removed, or nothing when `p` does not start with them.
std::optional<Path> strip_prefix(const Path& p, const Path& prefix) {
  auto pi = p.begin();
  for (auto qi = prefix.begin(); qi != prefix.end(); ++qi, ++pi) {
    if (pi == p.end() || *pi != *qi) return std::nullopt;
  }
  Path rest;
  for (; pi != p.end(); ++pi) rest /= *pi;
  return rest;
}

Path join(const Path& dir, const Path& name) { return dir.empty() ? name : dir / name; }

// The closest path at or above both `a` and `b`.
Path common_ancestor(const Path& a, const Path& b) {
  Path out;
  for (auto ai = a.begin(), bi = b.begin(); ai != a.end() && bi != b.end() && *ai == *bi;
       ++ai, ++bi) {
    out /= *ai;
  }
  return out;
}

// The notice of `rel` with the kinds in `mask`; `listed` as in `fs::WatchEvent`.
// A notice with the kind RESCAN is `rescan`.
fs::WatchEvent notice(const Path& rel, uint32_t mask, bool listed = false) {
  return fs::WatchEvent{rel,
                        fmt::format("Event for {} [{}]", path_to_string(rel), kinds_text(mask)),
                        false, listed, (mask & IN_Q_OVERFLOW) != 0};
}

// The report of the directory at `rel` as not watched.
fs::WatchEvent not_watched(const Path& rel) {
  return fs::WatchEvent{rel, fmt::format("Not watched: {}", path_to_string(rel)), true};
}

bool is_temporary(const Path& rel) {
  const std::string& s = rel.native();
  return s.size() >= 7 && s.ends_with(".dv-tmp") && valid_utf8(s);
}

class Thread {
 public:
  Thread(int ino, Path root, fs::Excludes excludes, async_util::Sender<fs::WatchEvent> tx,
         WatchOptions options, std::shared_ptr<detail::WatcherState> state)
      : ino_(ino), root_(std::move(root)), excludes_(std::move(excludes)), tx_(std::move(tx)),
        options_(std::move(options)), state_(std::move(state)) {}
  ~Thread() { ::close(ino_); }

  // Watches the root, or fails with the reason.
  Status watch_root() {
    int err = 0;
    if (!add_one(Path(), &err)) {
      return Error(annotate("watching " + path_to_string(root_), Error::from_errno(err).text()));
    }
    return {};
  }

  // Watches every directory below `rel` (`rel` itself included unless it is the root, which
  // `watch_root` watched). With `report`, every entry found below `rel` is reported as created:
  // entries made in a new directory before its watch was in place raise no event of their own.
  // Each such notice is `listed` (the directories among them are listed here in turn); one of
  // them that then cannot be watched for a cause other than being gone is reported once more,
  // not listed, so that the engine lists it. False when the receiver is gone.
  bool add_tree(const Path& rel, bool report) {
    std::vector<Path> todo{rel};
    std::vector<Path> found;
    while (!todo.empty()) {
      Path dir = std::move(todo.back());
      todo.pop_back();
      if (!dir.empty()) {
        if (excluded(dir)) continue;
        int err = 0;
        if (!add_one(dir, &err)) {
          if (err == ENOSPC && !emit_unwatched(dir)) return false;
          if (report && err != ENOSPC && err != ENOENT && err != ENOTDIR &&
              !emit(dir, IN_CREATE)) {
            return false;
          }
          continue;
        }
      }
      found.clear();
      list_entries(dir, todo, report ? &found : nullptr);
      for (const Path& p : found) {
        if (!emit(p, IN_CREATE, true)) return false;
      }
    }
    return true;
  }

  void run() {
    alignas(inotify_event) char buf[65536];
    for (;;) {
      if (tx_.is_closed()) return;
      bool hold = options_.hold_reads && options_.hold_reads->load();
      pollfd fds[2] = {{state_->stop_fd, POLLIN, 0}, {ino_, POLLIN, 0}};
      int wait = hold ? 10 : static_cast<int>((holding() ? kHeldBackRetry : kCloseCheck).count());
      int n = ::poll(fds, hold ? 1 : 2, wait);
      if (n < 0) {
        if (errno == EINTR) continue;
        DOVRANEL_ERROR(kTarget, "Watcher of {} stopped: {}", path_to_string(root_),
                 Error::from_errno(errno).text());
        return;
      }
      if (fds[0].revents != 0) return;
      if (hold || n == 0) {
        if (!hold) finish_pending_move();
        if (!hold && !send_held_back()) return;
        continue;
      }
      ssize_t got = ::read(ino_, buf, sizeof buf);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        DOVRANEL_ERROR(kTarget, "Watcher of {} stopped: {}", path_to_string(root_),
                 Error::from_errno(errno).text());
        return;
      }
      for (ssize_t off = 0; off < got;) {
        auto* e = reinterpret_cast<const inotify_event*>(buf + off);
        off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        if (!handle(*e)) return;
      }
      // The kernel queues the two halves of a rename one after the other, so a read can end
      // between them; a move-out stays alone. Decide once nothing more arrives for a moment.
      pollfd more{ino_, POLLIN, 0};
      if (pending_move_ && ::poll(&more, 1, static_cast<int>(kMoveWait.count())) == 0) {
        finish_pending_move();
      }
    }
  }

 private:
  bool excluded(const Path& rel) const { return excludes_ && fs::path_excluded(*excludes_, rel); }

  bool add_one(const Path& rel, int* err) {
    int wd = -1;
    if (options_.max_watches && dirs_.size() >= *options_.max_watches && !dirs_.empty()) {
      errno = ENOSPC;
    } else {
      wd = ::inotify_add_watch(ino_, join(root_, rel).c_str(), kMask);
    }
    if (wd < 0) {
      *err = errno;
      if (*err == ENOSPC && !out_of_watches_) {
        out_of_watches_ = true;
        DOVRANEL_ERROR(kTarget,
                 "Could not watch {}: the limit of inotify watches (fs.inotify.max_user_watches) "
                 "is reached; changes below directories that are not watched are found only by "
                 "rescans",
                 path_to_string(join(root_, rel)));
      } else if (*err != ENOSPC) {
        DOVRANEL_DEBUG(kTarget, "Could not watch {}: {}", path_to_string(join(root_, rel)),
                 Error::from_errno(*err).text());
      }
      return false;
    }
    dirs_[wd] = rel;
    state_->watches.store(dirs_.size());
    return true;
  }

  // Pushes the subdirectories of `rel` (never links to directories) onto `dirs`, and every
  // entry onto `all` when given.
  void list_entries(const Path& rel, std::vector<Path>& dirs, std::vector<Path>* all) {
    Path abs = join(root_, rel);
    DIR* d = ::opendir(abs.c_str());
    if (d == nullptr) return;
    while (dirent* de = ::readdir(d)) {
      std::string_view name(de->d_name);
      if (name == "." || name == "..") continue;
      bool is_dir = de->d_type == DT_DIR;
      if (de->d_type == DT_UNKNOWN) {
        struct stat st;
        is_dir = ::fstatat(::dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                 S_ISDIR(st.st_mode);
      }
      Path child = join(rel, Path(std::string(name)));
      if (all) all->push_back(child);
      if (is_dir) dirs.push_back(std::move(child));
    }
    ::closedir(d);
  }

  bool watched(const Path& rel) const {
    return std::any_of(dirs_.begin(), dirs_.end(), [&](const auto& d) { return d.second == rel; });
  }

  // Every watch at or below `old` now carries the path below `now`.
  void rewrite(const Path& old, const Path& now) {
    for (auto& [wd, p] : dirs_) {
      if (auto rest = strip_prefix(p, old)) p = rest->empty() ? now : join(now, *rest);
    }
  }

  // A directory moved away without arriving inside the root: its watches would report paths
  // that are no longer in the tree.
  void finish_pending_move() {
    if (!pending_move_) return;
    Path gone = std::move(pending_move_->second);
    pending_move_.reset();
    for (auto it = dirs_.begin(); it != dirs_.end();) {
      if (!it->second.empty() && strip_prefix(it->second, gone)) {
        ::inotify_rm_watch(ino_, it->first);
        it = dirs_.erase(it);
      } else {
        ++it;
      }
    }
    state_->watches.store(dirs_.size());
  }

  // False when the receiver is gone.
  bool handle(const inotify_event& e) {
    if (e.mask & IN_Q_OVERFLOW) {
      // Directories made while events were lost are not watched yet.
      add_tree(Path(), false);
      return emit(Path(), e.mask);
    }
    const bool completes_move =
        (e.mask & IN_MOVED_TO) && pending_move_ && pending_move_->first == e.cookie;
    if (pending_move_ && !completes_move) finish_pending_move();
    auto it = dirs_.find(e.wd);
    if (e.mask & IN_IGNORED) {
      if (it != dirs_.end()) dirs_.erase(it);
      state_->watches.store(dirs_.size());
      return true;
    }
    if (it == dirs_.end()) return true;
    Path rel = it->second;
    const bool named = e.len > 0 && e.name[0] != '\0';
    if (named) rel = join(rel, Path(std::string(e.name)));
    // Whether the directory at `rel` is watched now, and with what it holds reported.
    bool descend = false;
    bool report = false;
    if (e.mask & IN_ISDIR) {
      if (e.mask & IN_MOVED_FROM) {
        pending_move_.emplace(e.cookie, rel);
      } else if (completes_move) {
        rewrite(pending_move_->second, rel);
        pending_move_.reset();
        // A directory renamed before its watch was in place (made and renamed at once) was
        // not watched under its old name: it is watched now, with what it holds reported. A
        // subdirectory made just before its watched parent's rename was looked for under the
        // old path, so what is below is watched now too.
        descend = true;
        report = !watched(rel);
      } else if (e.mask & (IN_CREATE | IN_MOVED_TO)) {
        descend = true;
        report = true;
      }
    }
    // Nothing is below an entry that is no directory; what a new directory holds follows.
    const bool listed = (named && (e.mask & IN_ISDIR) == 0) || report;
    if (!emit(rel, e.mask, listed)) return false;
    return !descend || add_tree(rel, report);
  }

  // Queues the notice of `rel`. While notices are held back, or when the channel is full, it
  // is held back too: its path joins the covering path. False when the receiver is gone.
  bool emit(const Path& rel, uint32_t mask, bool listed = false) {
    if (excluded(rel) || is_temporary(rel)) return true;
    if (!send_held_back()) return false;
    if (!holding()) {
      if (tx_.try_send(notice(rel, mask, listed)).ok()) return true;
      if (tx_.is_closed()) return false;
    }
    covered_ = covered_ ? common_ancestor(*covered_, rel) : rel;
    return true;
  }

  // Reports the directory at `rel` as not watched, with all below it; held back (as itself)
  // while the channel is full. False when the receiver is gone.
  bool emit_unwatched(const Path& rel) {
    if (!send_held_back()) return false;
    if (!holding()) {
      if (tx_.try_send(not_watched(rel)).ok()) return true;
      if (tx_.is_closed()) return false;
    }
    unwatched_.push_back(rel);
    return true;
  }

  bool holding() const { return covered_.has_value() || !unwatched_.empty(); }

  // Queues what was held back, as far as the channel has room: the directories not watched,
  // then one rescan of the covering path. False when the receiver is gone.
  bool send_held_back() {
    while (!unwatched_.empty()) {
      if (!tx_.try_send(not_watched(unwatched_.back())).ok()) return !tx_.is_closed();
      unwatched_.pop_back();
    }
    if (!covered_) return true;
    if (!tx_.try_send(notice(*covered_, IN_Q_OVERFLOW)).ok()) return !tx_.is_closed();
    DOVRANEL_DEBUG(kTarget, "Notices held back for a full channel: rescan of {}",
                   path_to_string(*covered_));
    covered_.reset();
    return true;
  }

  int ino_;
  Path root_;
  fs::Excludes excludes_;
  async_util::Sender<fs::WatchEvent> tx_;
  WatchOptions options_;
  std::shared_ptr<detail::WatcherState> state_;
  std::unordered_map<int, Path> dirs_;  // watch descriptor -> directory relative to the root
  std::optional<std::pair<uint32_t, Path>> pending_move_;  // cookie, directory moved from
  bool out_of_watches_ = false;
  // What the channel had no room for: the closest path covering every notice held back, and
  // the directories not watched that are still to be reported.
  std::optional<Path> covered_;
  std::vector<Path> unwatched_;
};

}  // namespace

void Watcher::stop() {
  uint64_t one = 1;
  (void)!::write(s_->stop_fd, &one, sizeof one);
}

bool Watcher::wait_ended(std::chrono::milliseconds limit) const {
  std::unique_lock g(s_->mu);
  return s_->cv.wait_for(g, limit, [&] { return s_->ended; });
}

size_t Watcher::watch_count() const { return s_->watches.load(); }

Result<Watching> start(const Path& root, const fs::Excludes& excludes, WatchOptions options) {
  std::error_code ec;
  Path canonical = std::filesystem::canonical(root, ec);
  if (ec) canonical = root;

  auto state = std::make_shared<detail::WatcherState>();
  int ino = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (ino < 0) return Error(annotate("creating watcher", Error::from_errno(errno).text()));
  state->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->stop_fd < 0) {
    int err = errno;
    ::close(ino);
    return Error(annotate("creating watcher", Error::from_errno(err).text()));
  }

  auto [tx, rx] = async_util::channel<fs::WatchEvent>(options.queued);
  auto thread = std::make_unique<Thread>(ino, canonical, excludes, std::move(tx),
                                         std::move(options), state);
  DOVRANEL_TRY(thread->watch_root());
  (void)thread->add_tree(Path(), false);
  DOVRANEL_INFO(kTarget, "Watched {}", path_to_string(canonical));

  std::thread([thread = std::move(thread), state]() mutable {
    thread->run();
    thread.reset();  // Closes the inotify descriptor before the end is announced.
    std::lock_guard g(state->mu);
    state->ended = true;
    state->cv.notify_all();
    // Ends when the watcher's run returns, which its stop brings about.
  }).detach();
  return Watching{std::move(rx), Watcher(std::move(state))};
}

Result<async_util::Receiver<fs::WatchEvent>> watch(const Path& root, const fs::Excludes& excludes) {
  DOVRANEL_TRY_ASSIGN(Watching w, start(root, excludes));
  return std::move(w.events);
}

}  // namespace dovranel::notify
