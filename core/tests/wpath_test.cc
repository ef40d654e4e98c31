#include "base/wpath.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testutil.h"

namespace dovranel::wpath {
namespace {

using std::filesystem::path;
using testutil::hex_bytes;
using Units = std::vector<std::vector<uint16_t>>;

// The byte form of a list of names, built by the record codec directly: one unit per byte.
Bytes form_of(const std::vector<std::string>& names) {
  Units units;
  for (const std::string& n : names) {
    std::vector<uint16_t> u;
    for (unsigned char c : n) u.push_back(c);
    units.push_back(u);
  }
  return encode(units);
}

TEST(Wpath, GoldenBytes) {
  EXPECT_EQ(path_to_bytes(path("a/bc")),
            hex_bytes("0200000000000000 0100000000000000 6100 0200000000000000 6200 6300"));
  EXPECT_EQ(path_to_bytes(path("a/bc")).size(), 30u);
  EXPECT_EQ(path_to_bytes(path()), hex_bytes("0000000000000000"));
  EXPECT_EQ(path_to_bytes(path("/a")),
            hex_bytes("0200000000000000 0100000000000000 2f00 0100000000000000 6100"));
  EXPECT_EQ(path_to_bytes(path("\xff")), hex_bytes("0100000000000000 0100000000000000 ff00"));
}

TEST(Wpath, SplitsComponentsLikeThePlatformParser) {
  struct Case {
    const char* path;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"/a/b", {"/", "a", "b"}},
      {"//a", {"/", "a"}},
      {"a//b", {"a", "b"}},
      {"a/b/", {"a", "b"}},  // A trailing separator adds nothing.
      {"./a", {".", "a"}},   // "." survives only in front of a relative path.
      {"././a", {".", "a"}},
      {"a/./b", {"a", "b"}},
      {"/./a", {"/", "a"}},
      {".", {"."}},
      {"a/..", {"a", ".."}},
      {"../x", {"..", "x"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(path_to_bytes(path(c.path)), form_of(c.names)) << c.path;
  }
}

TEST(Wpath, RoundTripsPathsByteForByte) {
  const char* const relative[] = {"", "a", "a/bc", "dir/\xff\xfe name", "x/y/z.txt"};
  for (const char* p : relative) {
    Bytes b = path_to_bytes(path(p));
    auto plain = bytes_to_path(b);
    ASSERT_OK(plain);
    EXPECT_EQ(plain->native(), p);
    auto checked = bytes_to_relative_path(b);
    ASSERT_OK(checked);
    EXPECT_EQ(checked->native(), p);
  }
  // Link targets go through the plain decoding and may leave the root.
  for (const char* p : {"/etc/hosts", "../x", "./a"}) {
    auto back = bytes_to_path(path_to_bytes(path(p)));
    ASSERT_OK(back);
    EXPECT_EQ(back->native(), p);
  }
}

TEST(Wpath, PlainDecodingJoinsAndKeepsLowBytes) {
  auto rooted = bytes_to_path(form_of({"a", "/", "b"}));  // "/" restarts the path.
  ASSERT_OK(rooted);
  EXPECT_EQ(rooted->native(), "/b");
  auto high = bytes_to_path(encode(Units{{0x161, 0x62}}));
  ASSERT_OK(high);
  EXPECT_EQ(high->native(), "ab");
  Bytes trailing = form_of({"a"});
  trailing.push_back(0x99);
  auto t = bytes_to_path(trailing);
  ASSERT_OK(t);
  EXPECT_EQ(t->native(), "a");
}

TEST(Wpath, ShortInputIsRefusedWithTheDecoderError) {
  const char* const inputs[] = {
      "",
      "00000000000000",                                      // 7 bytes
      "0100000000000000",                                    // no component follows
      "0100000000000000 0200000000000000 6100",              // 2 units announced, 1 given
      "0100000000000000 ffffffffffffffff 6100",              // forged unit count
      "ffffffffffffffff 0000000000000000",                   // forged component count
      "0100000000000000 0100000000000000 61",                // half a unit
  };
  for (const char* hex : inputs) {
    SCOPED_TRACE(hex);
    Bytes b = hex_bytes(hex);
    for (auto r : {bytes_to_path(b), bytes_to_relative_path(b)}) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), "io error: failed to fill whole buffer");
    }
  }
}

TEST(Wpath, RelativeDecodingRefusesWhatCouldLeaveTheRoot) {
  struct Case {
    const char* what;
    Bytes bytes;
    const char* error;  // nullptr: accepted
  };
  Bytes trailing = form_of({"a"});
  trailing.push_back(0);
  const Case cases[] = {
      {"root itself", form_of({}), nullptr},
      {"plain names", form_of({"a", "b"}), nullptr},
      {"absolute", form_of({"/", "etc"}), "absolute path"},
      {"root inside", form_of({"a", "/", "etc"}), "absolute path"},
      {"dot", form_of({"a", "."}), "invalid path component: \".\""},
      {"leading dot", form_of({".", "a"}), "invalid path component: \".\""},
      {"dot dot", form_of({"..", "etc"}), "invalid path component: \"..\""},
      {"empty name", form_of({"a", ""}), "empty path component"},
      {"nul", form_of({std::string("a\0b", 3)}), "NUL in path component: \"a\\x00b\""},
      {"slash inside", form_of({"a/../../b"}), "\"/\" in path component: \"a/../../b\""},
      {"name making it absolute", form_of({"/etc"}), "\"/\" in path component: \"/etc\""},
      // 0x12e would silently become "." if its high byte were dropped.
      {"unit above 255", encode(Units{{0x12e}}), "path unit above 255: 302"},
      {"trailing bytes", trailing, "1 trailing bytes after path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = bytes_to_relative_path(c.bytes);
    if (c.error == nullptr) {
      ASSERT_OK(r);
      EXPECT_TRUE(r->is_relative());
      EXPECT_EQ(path_to_bytes(*r), c.bytes);
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_EQ(r.error().kind(), ErrorKind::Permanent);
  }
}

}  // namespace
}  // namespace dovranel::wpath
