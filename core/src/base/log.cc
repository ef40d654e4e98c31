/*
 * Routes log records to one destination: the active test capture if there is one, otherwise the
 * installed logger. `enabled` and `write` choose the destination and filter separately, so `write`
 * stays correct when called without `enabled` first. Global atomics hold the destinations and can
 * be read without a lock, while mutexes serialize installing a logger and using a capture.
 * `RepeatedFailure` stands apart from this: it turns a series of outcomes into lines and leaves
 * writing them to its caller.
 */
#include "base/log.h"

#include <algorithm>
#include <atomic>
#include <utility>

namespace dovranel::log {
namespace {

std::mutex g_install_mutex;
std::atomic<Logger*> g_logger{nullptr};
std::atomic<LevelFilter> g_logger_max{LevelFilter::Off};

// The active capture. Readers take g_capture_mutex before touching the object, so a capture
// being destroyed on the test thread is never used by a thread that is logging.
std::mutex g_capture_mutex;
std::atomic<CaptureForTest*> g_capture{nullptr};

// A count rather than a flag, so the end of an inner guard does not lift an outer one.
thread_local int t_not_forwarded = 0;

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?";
}

std::optional<LevelFilter> parse_log_level(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    // Only ASCII letters change, whatever the locale; other bytes stay as they are and match no
    // name.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "error") return LevelFilter::Error;
  if (lower == "warn") return LevelFilter::Warn;
  if (lower == "info") return LevelFilter::Info;
  if (lower == "debug") return LevelFilter::Debug;
  if (lower == "trace") return LevelFilter::Trace;
  return std::nullopt;
}

bool install(Logger* logger, LevelFilter max) {
  std::lock_guard lock(g_install_mutex);
  // Check and store happen under one lock, so of two racing callers only one succeeds.
  if (g_logger.load(std::memory_order_acquire) != nullptr) return false;
  // Stored before the logger's release store: a thread that sees the logger then also sees its
  // filter, not the initial `Off`.
  g_logger_max.store(max, std::memory_order_relaxed);
  g_logger.store(logger, std::memory_order_release);
  return true;
}

LevelFilter max_level() {
  // The unlocked test spares normal logging the mutex. The pointer is loaded again under the lock
  // because the capture may have ended in between.
  if (g_capture.load(std::memory_order_acquire) != nullptr) {
    std::lock_guard lock(g_capture_mutex);
    if (CaptureForTest* c = g_capture.load(std::memory_order_relaxed)) return c->max();
  }
  if (g_logger.load(std::memory_order_acquire) == nullptr) return LevelFilter::Off;
  return g_logger_max.load(std::memory_order_relaxed);
}

bool enabled(Level level, std::string_view /*target*/) { return passes(max_level(), level); }

void write(Level level, std::string_view target, std::string message) {
  // `forwarded` is settled here, on the logging thread, because the guard count is thread-local.
  Record record{level, target, std::move(message), t_not_forwarded == 0};
  if (g_capture.load(std::memory_order_acquire) != nullptr) {
    std::lock_guard lock(g_capture_mutex);
    if (CaptureForTest* c = g_capture.load(std::memory_order_relaxed)) {
      if (passes(c->max(), level)) c->add(std::move(record));
      // Returns even when the capture's filter drops the record, so it does not fall through to
      // the installed logger.
      return;
    }
  }
  Logger* logger = g_logger.load(std::memory_order_acquire);
  if (logger == nullptr || !passes(g_logger_max.load(std::memory_order_relaxed), level)) return;
  logger->log(std::move(record));
}

bool forwarding_suppressed() { return t_not_forwarded != 0; }

NotForwarded::NotForwarded() { ++t_not_forwarded; }
NotForwarded::~NotForwarded() { --t_not_forwarded; }

namespace {
std::string count_line(std::string_view text, uint64_t count, RepeatedFailure::Duration since) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  return fmt::format("{} ({} more times in {}s)", text, count, seconds.count());
}
}  // namespace

std::vector<std::string> RepeatedFailure::failed(std::string_view text, TimePoint now) {
  std::vector<std::string> lines;
  if (text_ && *text_ == text) {
    ++failures_;
    ++unlogged_;
    if (now < due_) return lines;
    // With failures at 0s, 4s and 10s, the one at 4s is only counted; the one at 10s gives "(2
    // more times in 10s)" and the next count is due at 30s.
    lines.push_back(count_line(text, unlogged_, now - last_line_));
    // The interval goes 10s, 20s, up to 2560s, then 3600s instead of 5120s.
    interval_ = std::min(interval_ * 2, kLongestInterval);
  } else {
    // A run begins, or the failure changed within one: its count so far first.
    if (text_ && unlogged_ > 0) lines.push_back(count_line(*text_, unlogged_, now - last_line_));
    // A changed text stays in the same run, so the total and start time carry over; only the
    // interval starts again.
    if (!text_) {
      failures_ = 0;
      started_ = now;
    }
    text_ = std::string(text);
    ++failures_;
    interval_ = kFirstInterval;
    lines.emplace_back(text);
  }
  unlogged_ = 0;
  last_line_ = now;
  due_ = now + interval_;
  return lines;
}

std::optional<RepeatedFailure::Ended> RepeatedFailure::succeeded(TimePoint now) {
  if (!text_) return std::nullopt;
  // Built before the reset below clears the count.
  Ended ended{failures_, now - started_};
  text_.reset();
  failures_ = 0;
  unlogged_ = 0;
  return ended;
}

CaptureForTest::CaptureForTest(LevelFilter max) : max_(max) {
  std::lock_guard lock(g_capture_mutex);
  previous_ = g_capture.load(std::memory_order_relaxed);
  g_capture.store(this, std::memory_order_release);
}

CaptureForTest::~CaptureForTest() {
  std::lock_guard lock(g_capture_mutex);
  // Restoring `previous_` only when this capture is the active one keeps a capture destroyed out
  // of order from reviving one that is already gone.
  if (g_capture.load(std::memory_order_relaxed) == this) {
    g_capture.store(previous_, std::memory_order_release);
  }
}

std::vector<CaptureForTest::Line> CaptureForTest::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<std::string> CaptureForTest::messages() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  out.reserve(lines_.size());
  for (const Line& l : lines_) out.push_back(l.message);
  return out;
}

void CaptureForTest::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

void CaptureForTest::add(Record record) {
  std::lock_guard lock(mutex_);
  // The target is copied because the record only holds a view of it, while the line may outlive
  // the logging call.
  lines_.push_back(
      Line{record.level, std::string(record.target), std::move(record.message), record.forwarded});
}

std::ostream& operator<<(std::ostream& os, const CaptureForTest::Line& line) {
  os << "[" << level_name(line.level) << "] " << line.target << ": " << line.message;
  if (!line.forwarded) os << " (not forwarded)";
  return os;
}

}  // namespace dovranel::log
