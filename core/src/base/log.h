// The logging facade every part of dovranel reports through.
//
// A record has a level (ERROR ... TRACE), a target (the module path, such as "dovranel::prot")
// and a message. The facade itself only filters and dispatches: until a `Logger` is installed
// (module `subscribe_log` installs the process-wide one) every record is discarded, and the
// macros below do not even format their arguments. Records more verbose than the installed
// maximum level are discarded the same way.
//
//   DOVRANEL_INFO("dovranel::client", "[{}] connected to {}", name, addr);
//   if (dovranel::log::enabled(dovranel::log::Level::Trace, kTarget)) { ...expensive dump... }
//
// Forwarded lines. Lines written here are also handed to `tail` subscribers (see
// subscribe_log.h). A line that is logged *because* a forwarded line is being sent (for example a
// per-message DEBUG line of the control channel describing a message that carries a log line)
// must not be forwarded again, or each forwarded line would produce another one without end.
// Such lines are logged under a `NotForwarded` guard: they still reach standard error, but no
// subscriber. See `NotForwarded` for the rules.
//
// Tests of other modules capture what is logged with `CaptureForTest` (at the end of this file).
//
// Thread rules: every function may be called from any thread at any time. `install` must happen
// at most once per process (later calls are refused) and the logger then lives until exit.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace dovranel::log {

// Record levels, most severe first.
enum class Level { Error, Warn, Info, Debug, Trace };

// The maximum level a logger passes, from least to most verbose. `Info` passes ERROR, WARN and
// INFO records; `Trace` passes all; `Off` passes none.
enum class LevelFilter { Off, Error, Warn, Info, Debug, Trace };

// True when `filter` passes records of `level`.
constexpr bool passes(LevelFilter filter, Level level) {
  return static_cast<int>(level) < static_cast<int>(filter);
}

// The upper-case name of a level as it appears in a line: "ERROR", "WARN", "INFO", "DEBUG",
// "TRACE".
std::string_view level_name(Level level);

// The level filter named by `text`: "error", "warn", "info", "debug" or "trace", compared whole
// in any (ASCII) letter case. Any other text, "off" and "warning" and " info" included, gives none.
std::optional<LevelFilter> parse_log_level(std::string_view text);

// One record as the installed logger receives it. `forwarded` is false when the record was made
// under a `NotForwarded` guard.
struct Record {
  Level level;
  std::string_view target;
  std::string message;
  bool forwarded = true;
};

// The receiver behind the facade. `log` is called on the thread that made the record, possibly
// from many threads at once, only for records that pass the filter given to `install`.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void log(Record record) = 0;
};

// Installs `logger` with the maximum level `max` for the rest of the process. `logger` must
// remain live until the process ends. Returns false (and changes nothing) when a logger is
// already installed.
bool install(Logger* logger, LevelFilter max);

// The filter records currently pass: that of the active `CaptureForTest`, else that of the
// installed logger, else `Off`.
LevelFilter max_level();

// True when a record of `level` for `target` would be kept; the macros test this before they
// format anything.
bool enabled(Level level, std::string_view target);

// Hands a record to the active capture or the installed logger when `enabled(level, target)`;
// discards it otherwise.
void write(Level level, std::string_view target, std::string message);

// True while a `NotForwarded` guard is alive on the calling thread.
bool forwarding_suppressed();

// While alive, records made on the constructing thread reach standard error (and captures) but
// are not forwarded to `tail` subscribers. Guards nest.
//
// The guard is thread-local, so it must not live across a suspension point: in a coroutine,
// construct it in a block that contains the log call and no `co_await`:
//
//   {
//     log::NotForwarded quiet;
//     DOVRANEL_DEBUG("dovranel::prot", "[{}] sent {}", name, describe(m));
//   }
//
// The connection code uses it for every line it logs about one message of a connection whose
// messages carry forwarded lines (the control channel to a `tail` client). The forwarding thread
// itself runs under a guard for its whole life, so nothing a subscriber's queue logs while a line
// is offered to it can come back to it.
class NotForwarded {
 public:
  NotForwarded();
  ~NotForwarded();
  NotForwarded(const NotForwarded&) = delete;
  NotForwarded& operator=(const NotForwarded&) = delete;
};

// Keeps a failure that repeats from filling the log. A loop that retries an operation reports each
// outcome here and logs the lines it gets back: the first failure at once; the same failure
// again only as a count, logged 10 seconds after the first and then at intervals that double
// (up to an hour); a different failure at once (after the count of the one before it, when that
// count was not logged yet); and the end of the run, when the operation succeeds again.
//
//   for (std::string& line : repeats.failed(e.text(), clock.now())) DOVRANEL_ERROR(t, "{}", line);
//   if (auto ended = repeats.succeeded(clock.now())) DOVRANEL_INFO(t, "... {}", ended->failures);
//
// It only decides; the caller owns the time (an injected clock) and the logging. Not thread-safe:
// one loop owns one object.
class RepeatedFailure {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  static constexpr Duration kFirstInterval = std::chrono::seconds(10);
  static constexpr Duration kLongestInterval = std::chrono::hours(1);

  // The lines to log for a failure whose text is `text`, at `now`: `text` itself when it starts
  // a run; "<text> (<n> more times in <d>s)" when the count is due, <n> counting the failures
  // since the last line and <d> the seconds since it; nothing otherwise.
  std::vector<std::string> failed(std::string_view text, TimePoint now);

  struct Ended {
    uint64_t failures = 0;  // in the whole run, the first one included
    Duration lasted{};      // from the first failure to `now`
  };
  // The operation succeeded at `now`: the run of failures that this ends, if there was one.
  std::optional<Ended> succeeded(TimePoint now);

 private:
  std::optional<std::string> text_;  // the failure of the run under way
  uint64_t failures_ = 0;            // in the run
  uint64_t unlogged_ = 0;            // since the last line
  TimePoint started_{};
  TimePoint last_line_{};
  TimePoint due_{};
  Duration interval_{};
};

// For tests: while alive, every record that passes `max` goes to this object instead of the
// installed logger (nothing reaches standard error or subscribers), from any thread. Captures
// nest; the innermost one is active, and destroying it makes the previous one active again.
// Construct and destroy captures on one thread, in nested order.
//
//   log::CaptureForTest capture(log::LevelFilter::Debug);
//   run_the_unit();
//   EXPECT_THAT(capture.messages(), Contains("[daemon] heartbeat sent"));
class CaptureForTest {
 public:
  struct Line {
    Level level;
    std::string target;
    std::string message;
    bool forwarded;  // false when made under `NotForwarded`
    friend bool operator==(const Line&, const Line&) = default;
  };

  explicit CaptureForTest(LevelFilter max = LevelFilter::Trace);
  ~CaptureForTest();
  CaptureForTest(const CaptureForTest&) = delete;
  CaptureForTest& operator=(const CaptureForTest&) = delete;

  // Copies of what was captured so far, in the order the records were made.
  std::vector<Line> lines() const;
  // Only the message texts of `lines()`.
  std::vector<std::string> messages() const;
  // Forgets what was captured.
  void clear();

  // Used by the facade.
  LevelFilter max() const { return max_; }
  void add(Record record);

 private:
  LevelFilter max_;
  CaptureForTest* previous_;
  mutable std::mutex mutex_;
  std::vector<Line> lines_;  // Guarded by mutex_.
};

std::ostream& operator<<(std::ostream& os, const CaptureForTest::Line& line);

}  // namespace dovranel::log

// Formats the message with fmt::format and writes the record, but evaluates the arguments only
// when `enabled(level, target)`. The format string is checked at compile time; a text from
// elsewhere is logged as DOVRANEL_INFO(target, "{}", text), never as the format itself.
#define DOVRANEL_LOG(level, target, ...)                                                 \
  do {                                                                                   \
    const ::dovranel::log::Level dv_log_level_ = (level);                                \
    auto&& dv_log_target_ = (target);                                                    \
    if (::dovranel::log::enabled(dv_log_level_, dv_log_target_))                         \
      ::dovranel::log::write(dv_log_level_, dv_log_target_, ::fmt::format(__VA_ARGS__)); \
  } while (0)

#define DOVRANEL_ERROR(target, ...) DOVRANEL_LOG(::dovranel::log::Level::Error, target, __VA_ARGS__)
#define DOVRANEL_WARN(target, ...) DOVRANEL_LOG(::dovranel::log::Level::Warn, target, __VA_ARGS__)
#define DOVRANEL_INFO(target, ...) DOVRANEL_LOG(::dovranel::log::Level::Info, target, __VA_ARGS__)
#define DOVRANEL_DEBUG(target, ...) DOVRANEL_LOG(::dovranel::log::Level::Debug, target, __VA_ARGS__)
#define DOVRANEL_TRACE(target, ...) DOVRANEL_LOG(::dovranel::log::Level::Trace, target, __VA_ARGS__)
