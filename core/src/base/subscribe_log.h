// The process-wide logger behind the facade of log.h, and the forwarding of its lines to
// subscribers (the daemon's `tail` clients).
//
// Each record that passes the level filter becomes one line, "[HH:MM:SS.mmm] [LEVEL] message" in
// local time (the target is not shown). The line is written, followed by "\n", to standard error,
// and handed to a forwarding thread, which keeps the 25 most recent lines and offers every line to
// each subscriber. A new subscriber is served from the first line logged after it subscribed: it
// then receives up to 25 earlier lines, and that line. Offers never wait: a subscriber whose queue
// is full misses lines, one whose receiving end is gone is dropped, and logging never slows down
// because of a subscriber. Lines logged under `log::NotForwarded` reach standard error only.
//
// Where the process-wide parts come from: `init` and `subscribe` install them on first use and
// they live until the process ends. `Forwarder` and `LineLogger` are the same parts as objects of
// their own, for tests and for anything that wants a logger it can drop.
//
// Thread rules: every function may be called from any thread. A `LineSink` is used by one thread
// at a time (the forwarding thread, once subscribed).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/log.h"

namespace dovranel::subscribe_log {

// One formatted line without its line end, shared between the recent lines and every subscriber.
using Line = std::shared_ptr<const std::string>;

// What became of one offer of a line to a subscriber.
enum class Offer {
  Accepted,  // the line was queued
  Full,      // the queue is full; the line is lost for this subscriber, which stays
  Closed,    // the receiving end is gone; the subscriber is dropped
};

// A subscriber's sending end: the sending half of a bounded queue of lines, implemented by the
// queue's owner (the daemon's control channel). Destroying the sink releases the sending end, so
// that the receiving side sees its queue end.
class LineSink {
 public:
  virtual ~LineSink() = default;
  // Queues `line` without waiting. Called on the forwarding thread only.
  virtual Offer try_send(Line line) = 0;
};

// "[%H:%M:%S%.3f] [LEVEL] message" for `when` in local time: hours 00-23, minutes, seconds, a
// point and three digits of milliseconds (truncated). No line end: control characters in the
// message are written as \n, \r, \t or \u{1b}, and bytes outside valid UTF-8 as \xFF.
std::string format_line(log::Level level, std::string_view message,
                        std::chrono::system_clock::time_point when);

// The number of recent lines replayed to a new subscriber.
inline constexpr size_t kRecentLines = 25;

// The forwarding thread with its two queues: lines in, subscribers in. The thread starts with the
// object; destroying the object ends the line queue, then the thread releases every subscriber
// (and those still waiting) and ends, and the destructor waits for it.
class Forwarder {
 public:
  Forwarder();
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  // Puts a line into the line queue; never waits. Returns false, dropping the line, once the
  // forwarding thread has ended.
  bool send_line(std::string line);

  // Puts `sink` into the subscription queue; it is added with the next line the thread takes.
  // Returns false once the forwarding thread has ended; `sink` is then released at once.
  bool subscribe(std::unique_ptr<LineSink> sink);

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::string> lines_;                         // Guarded by mutex_.
  std::vector<std::unique_ptr<LineSink>> subscriptions_;  // Guarded by mutex_.
  bool ended_ = false;                                    // Guarded by mutex_.
  std::thread thread_;
};

// The logger: formats each record on the calling thread, hands a copy to the forwarder (unless it
// was made under `log::NotForwarded`), then writes it and "\n" to `fd` in one piece. A failed or
// refused write (a closed descriptor, a pipe nobody reads) is ignored and never raises SIGPIPE.
class LineLogger final : public log::Logger {
 public:
  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  // `forwarder` must outlive the logger. `fd` is borrowed, not closed.
  LineLogger(Forwarder& forwarder, WallClock clock, int fd = 2);

  void log(log::Record record) override;

 private:
  Forwarder& forwarder_;
  WallClock clock_;
  int fd_;
  std::mutex write_mutex_;  // keeps lines from different threads whole on `fd_`
};

// Stores `level` as the filter for the logger, then installs the process-wide logger and starts
// the forwarding thread if that has not happened yet. Only the first installation reads the
// level: once installed, a later call changes nothing.
void init(log::LevelFilter level);

// Installs the process-wide logger if needed (at info, when `init` was never called), then
// subscribes `sender` (see `Forwarder::subscribe`).
void subscribe(std::unique_ptr<LineSink> sender);

}  // namespace dovranel::subscribe_log
