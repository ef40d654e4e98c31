// The change watcher of one synchronised root: the kernel's change notifications (Linux
// inotify) for every directory of the root, turned into root-relative paths with a reason text.
//
// inotify is not recursive, so the watcher keeps one watch per directory: it watches the whole
// tree when it starts, adds watches for directories created or moved in later, rewrites the
// paths of every watch below a directory that is renamed within the root (so events under the
// moved directory carry the new path; one renamed before its watch was in place is watched
// then, with what it holds reported), drops the watches of a directory moved out of the root,
// and forgets a watch when the kernel says it is gone. Watches are never added through a
// symbolic link, so nothing outside the root is ever reported as a path inside it. Excluded
// directories are not watched at all. Whatever a directory that appears later already holds
// when its watch is in place is reported as created, since nothing else would report it.
//
// What comes out: one `fs::WatchEvent` per kernel event that names a path which is not excluded
// and does not end in ".dv-tmp" (the temporary siblings of moves into place), with the reason
// "Event for <path> [<kinds>]", the kinds taken from CHMOD, CREATE, REMOVE, RENAME, WRITE,
// CLOSE_WRITE and RESCAN in that order and joined with " | ", and with `listed` set when the
// path was no directory as the kernel named it, or is a directory watched just then whose entries
// this watcher reports itself, in the notices that follow (a directory created or moved in, and
// every entry reported below it); not for a directory renamed within the root after it was
// watched, whose entries were reported under the old name. A change of the root directory
// itself carries the empty path. When the kernel's queue overflows (events were lost), the
// watcher reports the root itself with the kind RESCAN (and `rescan` set, as on every notice
// of that kind), so the engine walks the whole root again. When the kernel runs out of watches
// (the `fs.inotify.max_user_watches` limit), the watcher keeps the watches it has, logs one ERROR naming that limit and goes on: it reports
// each directory it could not watch (and so nothing below it) once, as an event with
// `unwatched` set and the reason "Not watched: <path>", and the engine rescans those
// periodically.
//
// Bounds: the channel it returns holds at most `kQueued` events. When it is full the watcher
// holds back what follows, as the kernel's overflow does, and loses nothing: it keeps reading
// the kernel's queue and watching new directories, keeps only the closest path at or above
// every notice held back (and the directories not watched, each once), and as soon as there
// is room reports those directories and then that path with the kind RESCAN (the root's
// rescan when the notices were spread over it), so the engine walks what they covered. Until
// then every further notice is held back the same way, so none overtakes the rescan.
//
// Threads: every watcher runs one operating-system thread of its own, which blocks in `poll` on
// the inotify descriptor and an eventfd used to stop it. It hands events to the asynchronous
// side only through the channel it returns, and tries it again every `kHeldBackRetry` while it
// holds notices back. The thread ends when the receiver is dropped (noticed within
// `kCloseCheck`), when `Watcher::stop` is called, or when the inotify descriptor fails; then
// every descriptor it owns is closed. Log target: "dovranel::notify".
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>

#include "base/async_util.h"
#include "storage/fs.h"
#include "shared.h"

namespace dovranel::notify {

using Path = std::filesystem::path;

inline constexpr std::string_view kTarget = "dovranel::notify";
// How often a watcher thread with nothing to read checks whether its receiver is gone.
inline constexpr std::chrono::milliseconds kCloseCheck{200};
// How long the second half of a directory's rename may lag behind the first before the
// directory counts as moved out of the root.
inline constexpr std::chrono::milliseconds kMoveWait{50};
// Events the channel holds before the watcher holds notices back.
inline constexpr size_t kQueued = 4096;
// How often a watcher that holds notices back tries the channel again.
inline constexpr std::chrono::milliseconds kHeldBackRetry{10};

// Test seams: conditions a real kernel does not produce on cue.
struct WatchOptions {
  // Behave as if the kernel refused (ENOSPC) every watch after this many.
  std::optional<size_t> max_watches;
  // While true, the thread reads nothing (so a test can overflow the kernel's queue).
  std::shared_ptr<std::atomic<bool>> hold_reads;
  // The channel's capacity.
  size_t queued = kQueued;
};

namespace detail {
struct WatcherState;
}

// A running watcher thread. Dropping the handle does not stop the thread.
class Watcher {
 public:
  explicit Watcher(std::shared_ptr<detail::WatcherState> s) : s_(std::move(s)) {}
  // Asks the thread to end (through the eventfd); returns at once.
  void stop();
  // Waits up to `limit` for the thread to end; true when it has.
  bool wait_ended(std::chrono::milliseconds limit) const;
  // The number of directories currently watched.
  size_t watch_count() const;

 private:
  std::shared_ptr<detail::WatcherState> s_;
};

struct Watching {
  async_util::Receiver<fs::WatchEvent> events;
  Watcher watcher;
};

// Starts watching `root` (canonicalised; when that fails, `root` as given) and every directory
// below it that is not excluded, then logs INFO "Watched <root>". Fails, starting no thread,
// with "creating watcher: <cause>" when inotify or the eventfd cannot be made and with
// "watching <root>: <cause>" when the root itself cannot be watched.
Result<Watching> start(const Path& root, const fs::Excludes& excludes, WatchOptions options = {});

// `start` without the handle: the watcher's `fs::WatchFn` (the thread ends with the receiver).
Result<async_util::Receiver<fs::WatchEvent>> watch(const Path& root, const fs::Excludes& excludes);

}  // namespace dovranel::notify
