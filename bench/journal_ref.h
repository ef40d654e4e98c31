// The journal store's own commit rate, the reference of the benchmarks that commit events: events
// written to a source of truth's write-behind journal and flushed one by one, as the serving side
// does before each `Ack`, by one or more concurrent writers (whose flushes the journal shares).
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/async_util.h"
#include "storage/db_server.h"

namespace dovranel::bench {

// Event `i` of a benchmark: a write of one of 1,000 paths, with a uuid of its own.
inline Event make_event(uint64_t i) {
  Event e;
  e.timestamp = *Timestamp::from_unix(1'600'000'000 + static_cast<int64_t>(i),
                                      static_cast<uint32_t>(i % 1'000'000'000));
  for (int b = 0; b < 8; ++b) e.uuid.bytes[b] = static_cast<uint8_t>(i >> (8 * b));
  Write w;
  w.path = Id::hash(as_bytes(fmt::format("path {}", i % 1000)));
  w.after = Id::hash(as_bytes(fmt::format("content {}", i)));
  e.data.value = w;
  return e;
}

// `clients` tasks, each committing `per_client` events (write, then flush) one after another to
// the journal of `ns`: events per second.
inline double commit_rate(db_server::BufferedLogStore& log, async_util::Runtime& rt,
                          const db::NamespaceRef& ns, int clients, uint64_t per_client) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  rt.block_on([&]() -> async_util::awaitable<void> {
    std::vector<async_util::JoinHandle<void>> tasks;
    for (int c = 0; c < clients; ++c) {
      auto client = [&log, ns, c, per_client]() -> async_util::awaitable<void> {
        for (uint64_t i = 0; i < per_client; ++i) {
          Status w = co_await log.write(ns, make_event(static_cast<uint64_t>(c) * 1'000'000 + i));
          Status f = co_await log.flush(ns);
          if (!w.ok() || !f.ok()) std::exit(1);
        }
      };
      tasks.push_back(async_util::spawn(rt.executor(), std::move(client)));
    }
    for (auto& t : tasks) {
      Status s = co_await t.join();
      if (!s.ok()) std::exit(1);
    }
  });
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(clients) * static_cast<double>(per_client) / seconds;
}

}  // namespace dovranel::bench
