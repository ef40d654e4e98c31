// Journal helpers shared by the storage tests.
#pragma once

#include <utility>
#include <vector>

#include "storage/db.h"

namespace dovranel::testutil {

// Every event of a reader with `Block::No`, until it answers nothing.
inline db::awaitable<Result<std::vector<Event>>> drain(db::LogReader& reader) {
  std::vector<Event> out;
  for (;;) {
    Result<std::optional<Event>> e = co_await reader.next(db::Block::No);
    if (!e.ok()) co_return std::move(e).error();
    if (!e->has_value()) co_return out;
    out.push_back(std::move(**e));
  }
}

}  // namespace dovranel::testutil
