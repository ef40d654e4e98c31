// A directory flush for `file::DirSyncGroup` that a test controls: it records, in order, which
// directory (by inode) each flush was for, can hold every flush until the test lets them go, and
// fails the flushes of chosen directories. The real flush is done too, so files stay sound.
//
// Thread rules: every member may be used from any thread; the flushes run on the blocking pool.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/file.h"
#include "shared.h"

namespace dovranel::testutil {

// The inode of the entry at `path` (0 when there is none).
inline ino_t inode_of(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class HeldDirFlush {
 public:
  // The flush to give the group; it shares this object's state.
  file::DirSyncGroup::FlushFn fn() const {
    return [s = s_](file::File& dir) { return s->flush(dir); };
  }
  // Flushes from now on wait until `release`.
  void hold() {
    std::lock_guard g(s_->mu);
    s_->held = true;
  }
  void release() {
    std::lock_guard g(s_->mu);
    s_->held = false;
    s_->cv.notify_all();
  }
  // Flushes of the directory `ino` fail with `errno_value` (0: they succeed again).
  void fail(ino_t ino, int errno_value) {
    std::lock_guard g(s_->mu);
    s_->failing[ino] = errno_value;
  }
  // Blocks the calling thread until `n` flushes have begun (held ones included).
  void wait_started(size_t n) const {
    std::unique_lock g(s_->mu);
    s_->cv.wait(g, [&] { return s_->started >= n; });
  }
  // The directories flushed (successfully or not), in the order the flushes ended.
  std::vector<ino_t> flushed() const {
    std::lock_guard g(s_->mu);
    return s_->flushed;
  }
  // How many flushes of `ino` have ended.
  size_t count_of(ino_t ino) const {
    std::lock_guard g(s_->mu);
    return static_cast<size_t>(std::count(s_->flushed.begin(), s_->flushed.end(), ino));
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool held = false;
    size_t started = 0;
    std::map<ino_t, int> failing;
    std::vector<ino_t> flushed;

    Status flush(file::File& dir) {
      struct stat st {};
      if (::fstat(dir.fd(), &st) != 0) return Error::from_errno(errno);
      int fails = 0;
      {
        std::unique_lock g(mu);
        ++started;
        cv.notify_all();
        cv.wait(g, [&] { return !held; });
        auto it = failing.find(st.st_ino);
        if (it != failing.end()) fails = it->second;
      }
      Status done = fails != 0 ? Status(Error::from_errno(fails)) : dir.sync_blocking();
      std::lock_guard g(mu);
      flushed.push_back(st.st_ino);
      cv.notify_all();
      return done;
    }
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

}  // namespace dovranel::testutil
