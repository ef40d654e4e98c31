#include "base/subscribe_log.h"

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <utility>

#include "shared.h"

namespace dovranel::subscribe_log {
namespace {

// Writes all of `data` to `fd`, giving up on the first error. A write to a pipe whose reader is
// gone must not end the process: SIGPIPE is blocked on this thread for the write, and the one it
// raised is taken back before the old mask returns (unless one was already pending before).
void write_fully(int fd, std::string_view data) {
  sigset_t pipe_set;
  sigset_t old_mask;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;

  bool broken_pipe = false;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      broken_pipe = errno == EPIPE;
      break;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }

  if (broken_pipe && !was_pending) {
    const timespec no_wait{};
    while (sigtimedwait(&pipe_set, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
}

// The process-wide parts, made once by `setup` and never destroyed: the logger stays installed,
// and records may come from threads that outlive static destruction.
struct Installed {
  Forwarder forwarder;
  LineLogger logger{forwarder, [] { return std::chrono::system_clock::now(); }};
};

struct LevelSetting {
  std::mutex mutex;
  log::LevelFilter filter = log::LevelFilter::Info;  // Guarded by mutex.
};

LevelSetting& LEVEL() {
  static LevelSetting* level = new LevelSetting;
  return *level;
}

Installed& setup() {
  log::LevelFilter filter;
  {
    std::lock_guard lock(LEVEL().mutex);
    filter = LEVEL().filter;
  }
  auto* installed = new Installed;
  // Nothing else in the program installs a logger, so this cannot be refused.
  log::install(&installed->logger, filter);
  return *installed;
}

Installed& SUBSCRIBERS() {
  static Installed& installed = setup();
  return installed;
}

// `message` with every control character written as \n, \r, \t or \u{..} and every byte
// outside valid UTF-8 as \xNN: a record is one line however its message was made, and no text
// from outside (a file name, a peer's error) can forge a line or act on a terminal showing it.
void append_escaped(std::string& out, std::string_view message) {
  uint32_t cp = 0;
  for (size_t i = 0; i < message.size();) {
    const size_t n = utf8_sequence(message, i, cp);
    if (n == 0) {
      out += fmt::format("\\x{:02X}", static_cast<uint8_t>(message[i]));
      ++i;
      continue;
    }
    if (!is_control(cp)) {
      out.append(message.substr(i, n));
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else {
      out += fmt::format("\\u{{{:x}}}", cp);
    }
    i += n;
  }
}

}  // namespace

std::string format_line(log::Level level, std::string_view message,
                        std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(when);
  const auto millis = duration_cast<milliseconds>(when - secs).count();
  const std::time_t t = system_clock::to_time_t(secs);
  std::tm local{};
  localtime_r(&t, &local);
  std::string line = fmt::format("[{:02}:{:02}:{:02}.{:03}] [{}] ", local.tm_hour, local.tm_min,
                                 local.tm_sec, millis, log::level_name(level));
  append_escaped(line, message);
  return line;
}

Forwarder::Forwarder() : thread_([this] { run(); }) {}

Forwarder::~Forwarder() {
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

bool Forwarder::send_line(std::string line) {
  {
    std::lock_guard lock(mutex_);
    if (ended_) return false;
    lines_.push_back(std::move(line));
  }
  wake_.notify_one();
  return true;
}

bool Forwarder::subscribe(std::unique_ptr<LineSink> sink) {
  std::unique_lock lock(mutex_);
  if (ended_) {
    lock.unlock();
    sink.reset();  // outside the lock: releasing the sender may log
    return false;
  }
  subscriptions_.push_back(std::move(sink));
  return true;
}

void Forwarder::run() {
  // Whatever a subscriber's queue logs while it is offered a line stays off the subscribers.
  log::NotForwarded not_forwarded;
  std::deque<Line> recent;
  std::vector<std::unique_ptr<LineSink>> subscribers;
  for (;;) {
    std::string text;
    std::vector<std::unique_ptr<LineSink>> arrivals;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return ended_ || !lines_.empty(); });
      if (lines_.empty()) break;
      text = std::move(lines_.front());
      lines_.pop_front();
      arrivals.swap(subscriptions_);
    }
    // No lock from here on: sinks may log, which comes back to `send_line`.
    for (auto& sink : arrivals) {
      for (const Line& old : recent) (void)sink->try_send(old);
      subscribers.push_back(std::move(sink));
    }
    auto line = std::make_shared<const std::string>(std::move(text));
    recent.push_back(line);
    while (recent.size() > kRecentLines) recent.pop_front();
    std::erase_if(subscribers, [&](const std::unique_ptr<LineSink>& sink) {
      return sink->try_send(line) == Offer::Closed;
    });
  }
  subscribers.clear();
  std::vector<std::unique_ptr<LineSink>> waiting;
  {
    std::lock_guard lock(mutex_);
    waiting.swap(subscriptions_);
  }
}

LineLogger::LineLogger(Forwarder& forwarder, WallClock clock, int fd)
    : forwarder_(forwarder), clock_(std::move(clock)), fd_(fd) {}

void LineLogger::log(log::Record record) {
  std::string line = format_line(record.level, record.message, clock_());
  if (record.forwarded) (void)forwarder_.send_line(line);
  line.push_back('\n');
  std::lock_guard lock(write_mutex_);
  write_fully(fd_, line);
}

void init(log::LevelFilter level) {
  {
    std::lock_guard lock(LEVEL().mutex);
    LEVEL().filter = level;
  }
  (void)SUBSCRIBERS();
}

void subscribe(std::unique_ptr<LineSink> sender) {
  (void)SUBSCRIBERS().forwarder.subscribe(std::move(sender));
}

}  // namespace dovranel::subscribe_log
