// The torture harness traces conflict copies back through the names the engine gives them.
#include "copies.h"

#include <gtest/gtest.h>

#include <chrono>

#include "engine/syncfs.h"

namespace dovranel::torture {
namespace {

std::string copy_name(const std::string& name, unsigned n, int seconds_later = 0) {
  const async_util::UtcTime t = std::chrono::system_clock::from_time_t(1709618828 + seconds_later);
  return syncfs::conflict_name(name, t, n).native();
}

TEST(ConflictCopies, EveryCopyAndCopyOfACopyLeadsBackToItsOrigin) {
  const std::vector<std::string> names = {"report.txt", "archive.tar.gz", "Makefile", ".bashrc",
                                          "trailing.", "odd name f1", "\xc3\xbc" "f3.bin"};
  for (const std::string& name : names) {
    for (unsigned n : {1u, 2u, 12u}) {
      SCOPED_TRACE(name + " #" + std::to_string(n));
      const std::string copy = copy_name(name, n);
      EXPECT_EQ(copy_of(copy), name);
      // A copy is an ordinary file that may be written on two machines at once in turn.
      const std::string again = copy_name(copy, 1, 7);
      EXPECT_EQ(copy_of(again), copy);
      EXPECT_EQ(conflict_origins("d1/" + again),
                (std::vector<std::string>{"d1/" + copy, "d1/" + name}));
    }
  }
}

TEST(ConflictCopies, OtherNamesAreNoCopies) {
  for (const char* name : {"report.txt", "f.conflict-2024.txt", "f.conflict-20240305-0607.txt",
                           ".conflict-20240305-060708", "conflict-20240305-060708.txt"}) {
    EXPECT_EQ(copy_of(name), std::nullopt) << name;
    EXPECT_TRUE(conflict_origins(name).empty()) << name;
  }
}

TEST(ConflictCopies, AnEntryInsideACopiedDirectoryBelongsToTheDirectory) {
  const std::string dir = copy_name("d2", 1);
  EXPECT_EQ(conflict_origin("top/" + dir + "/sub/f.txt"), "top/d2");
  EXPECT_EQ(conflict_origin("top/d2/sub/f.txt"), std::nullopt);
}

}  // namespace
}  // namespace dovranel::torture
