/*
 * Tests updating and uninstalling inside the test process, on temporary directories. For updates,
 * `UpdateFixture` joins an HTTPS release server on loopback with a small file in place of the
 * executable; a test sets the server's answers, runs an `Update` built by the fixture, then checks
 * the printed text, the file and its directory. The failure table alters either the server or the
 * `Update` and requires the old file to survive. The uninstall tests build a main directory in a
 * temporary home and compare what is left of it, what was asked and what was printed.
 */
#include "update.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "installer_testutil.h"
#include "update_testutil.h"
#include "webapi.h"

namespace dovranel::update {
namespace {

namespace stdfs = std::filesystem;
using testutil::error_of;
using testutil::mode_of;
using testutil::printed;
using testutil::read_text;
using testutil::ReleaseServer;
using testutil::TempDir;
using testutil::write_text;

// A small file standing for the installed executable, and an update that replaces it with what
// the release server publishes.
struct UpdateFixture {
  ReleaseServer server;
  TempDir dir;
  // Initialized from `dir`, so it has to stay declared after it.
  stdfs::path exe = dir.path() / "dovranel";
  // Differs from common modes such as 0644 and 0755, so a replacement that does not take over the
  // old file's mode fails the check.
  static constexpr unsigned kMode = 0751;

  UpdateFixture() {
    write_text(exe, "old program");
    stdfs::permissions(exe, static_cast<stdfs::perms>(kMode));
  }

  // Each call builds a new `Update`, so a test can change its key, address or size bound without
  // affecting later calls.
  Update update() const {
    Update u;
    u.source.url = server.url();
    u.source.key = server.public_key();
    u.source.http.ca_file = server.ca_file();
    u.source.http.max_body_bytes = kMaxDownloadBytes;
    // The callback captures its own copy of the path and so does not depend on the fixture's
    // lifetime.
    stdfs::path p = exe;
    u.bin_path = [p]() -> Result<stdfs::path> { return p; };
    return u;
  }

  // The status is assigned inside the callback because `printed` hands back the captured text.
  // `out`, when given, is overwritten rather than appended to.
  Status run(const Update& u, std::string* out = nullptr) const {
    action::ActionLogger logger;
    Status r;
    std::string text = printed([&] { r = u.run(logger); });
    if (out != nullptr) *out = text;
    return r;
  }

  // Directory order is unspecified and the names are not sorted. That is enough while callers
  // expect a single entry; a comparison with several names would need an order-independent
  // matcher.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : stdfs::directory_iterator(dir.path())) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }

  // The executable holds `content` with its mode, and nothing else is in its directory.
  void expect_executable(const std::string& content) const {
    EXPECT_EQ(read_text(exe), content);
    EXPECT_EQ(mode_of(exe), kMode);
    // Also catches a staging file left beside the executable.
    EXPECT_THAT(entries(), testing::ElementsAre("dovranel"));
  }
};

TEST(UpdateTest, AVerifiedDownloadReplacesTheExecutableAndASecondRunIsAlreadyUpToDate) {
  UpdateFixture f;
  // A staging file that an interrupted update left behind is replaced, not written through.
  write_text(f.dir.path() / ".dovranel-staging", "half of an earlier download");
  // Publishes the program and a matching signature together; tests that need a mismatch override
  // one of the two afterwards.
  f.server.publish("new program");
  std::string out;
  ASSERT_OK(f.run(f.update(), &out));
  EXPECT_EQ(out, "Downloading " + f.server.url() + "\nUpdated " + f.exe.string() + "\n");
  f.expect_executable("new program");

  // An unchanged release is reported as an error, not as success. The "Downloading" line is still
  // printed, but no "Updated" line follows.
  EXPECT_EQ(error_of(f.run(f.update(), &out)), "already up to date");
  EXPECT_EQ(out, "Downloading " + f.server.url() + "\n");
  f.expect_executable("new program");
}

TEST(UpdateTest, HttpsRedirectsAreFollowedRelativeAndAbsolute) {
  UpdateFixture f;
  const std::string body = "program behind redirects";
  // A relative redirect, to be resolved against the server's origin; the signature below is
  // redirected with an absolute address instead.
  f.server.set_answer(ReleaseServer::kPath, {302, "", "/releases/2/dovranel"});
  f.server.set_answer("/releases/2/dovranel", {200, body, {}});
  // The signature is requested at the configured address plus ".sig", not beside the redirected
  // program: no answer is set for "/releases/2/dovranel.sig".
  const std::string sig_target = std::string(ReleaseServer::kPath) + ".sig";
  f.server.set_answer(sig_target, {307, "", f.server.origin() + "/sigs/2"});
  f.server.set_answer("/sigs/2", {200, f.server.sign(body), {}});
  ASSERT_OK(f.run(f.update()));
  f.expect_executable(body);
}

TEST(UpdateTest, WhatCannotBeVerifiedOrPlacedLeavesTheExecutableAsItWas) {
  // Shared by all cases, so the check of its records after the loop covers every one of them.
  testbed::WebApiStandIn plain;  // an HTTP server a redirect may point at
  const std::string content = "new program";
  const std::string sig_target = std::string(ReleaseServer::kPath) + ".sig";
  ReleaseServer::PublicKey other_pk;
  ReleaseServer::SecretKey other_sk;
  // A second valid key pair. One case signs with its secret half, another verifies with its public
  // half.
  ReleaseServer::make_key(other_pk, other_sk);

  struct Case {
    std::string name;
    std::function<void(UpdateFixture&, Update&)> arrange;
    // A function rather than a string, because most messages contain the server's port, which is
    // known only once the loop has built the fixture.
    std::function<std::string(const UpdateFixture&)> error;
  };
  // Both helpers capture `text` by value, since the returned functions are called long after the
  // helper has ended.
  const auto at = [](std::string text) {
    return [text](const UpdateFixture& f) { return "downloading " + f.server.url() + ": " + text; };
  };
  const auto at_sig = [](std::string text) {
    return [text](const UpdateFixture& f) {
      return "downloading the signature " + f.server.url() + ".sig: " + text;
    };
  };
  const auto mismatch = [](const UpdateFixture& f) {
    return "the download from " + f.server.url() + " does not match its signature";
  };
  const std::string to_http = "http://127.0.0.1:" + std::to_string(plain.port()) + "/dovranel";
  const std::vector<Case> cases = {
      {"tampered binary",
       [&](UpdateFixture& f, Update&) {
         f.server.publish(content);
         // Replaces only the program; the signature is still the one made for `content`, without
         // the "!".
         f.server.set_answer(ReleaseServer::kPath, {200, content + "!", {}});
       },
       mismatch},
      {"signed by another key",
       [&](UpdateFixture& f, Update&) {
         f.server.publish(content);
         // The signature has the right length and covers the right content, so only the key can
         // make it fail.
         f.server.set_answer(sig_target, {200, ReleaseServer::sign_with(other_sk, content), {}});
       },
       mismatch},
      {"signature checked against another key",
       [&](UpdateFixture& f, Update& u) {
         f.server.publish(content);
         // Here the server is consistent and the updater holds the wrong key.
         u.source.key = other_pk;
       },
       mismatch},
      {"missing signature",
       [&](UpdateFixture& f, Update&) {
         f.server.publish(content);
         f.server.remove_answer(sig_target);
       },
       at_sig("HTTP error: 404 Not Found")},
      {"signature of the wrong length",
       [&](UpdateFixture& f, Update&) {
         f.server.publish(content);
         // Dropping the first byte leaves 63 of 64, which is reported as a wrong length and not as
         // a mismatch.
         f.server.set_answer(sig_target, {200, f.server.sign(content).substr(1), {}});
       },
       [](const UpdateFixture& f) {
         return "the signature at " + f.server.url() + ".sig is not 64 bytes long";
       }},
      {"404 page",
       [&](UpdateFixture& f, Update&) {
         f.server.publish(content);
         f.server.set_answer(ReleaseServer::kPath,
                             {404, "<html><body>Not Found</body></html>", {}});
       },
       at("HTTP error: 404 Not Found")},
      {"redirect to http",
       [&](UpdateFixture& f, Update&) {
         f.server.publish(content);
         // The target is the port of `plain`, so a redirect that was followed would show up in its
         // records.
         f.server.set_answer(ReleaseServer::kPath, {302, "", to_http});
       },
       at("refusing to follow a redirect to a non-HTTPS address: " + to_http)},
      {"signature redirected to http",
       [&](UpdateFixture& f, Update&) {
         f.server.publish(content);
         f.server.set_answer(sig_target, {301, "", to_http + ".sig"});
       },
       at_sig("refusing to follow a redirect to a non-HTTPS address: " + to_http + ".sig")},
      {"endless redirects",
       [&](UpdateFixture& f, Update&) {
         f.server.publish(content);
         // The address redirects to itself, so only the limit on redirects ends the download.
         f.server.set_answer(ReleaseServer::kPath, {302, "", std::string(ReleaseServer::kPath)});
       },
       at("more than 5 redirects")},
      {"download above the bound",
       [&](UpdateFixture& f, Update& u) {
         f.server.publish(content);
         // One byte too few: "new program" has 11 bytes and the bound becomes 10.
         u.source.http.max_body_bytes = content.size() - 1;
       },
       at("reading response: body limit exceeded")},
      {"download address over http",
       [&](UpdateFixture& f, Update& u) {
         f.server.publish(content);
         // The configured address itself is refused, before any request: `plain` would have
         // recorded one.
         u.source.url = to_http;
       },
       [&](const UpdateFixture&) { return "the download address must use HTTPS: " + to_http; }},
      {"staging name taken by a directory",
       [&](UpdateFixture& f, Update&) {
         f.server.publish(content);
         // A leftover file under this name can be replaced, but a directory cannot be opened for
         // writing, hence the system's "Is a directory" message.
         stdfs::create_directory(f.dir.path() / ".dovranel-staging");
       },
       [](const UpdateFixture&) {
         return std::string("creating temporary file: Is a directory (os error 21)");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server and directory for each case, so changed answers and leftovers do not carry
    // over.
    UpdateFixture f;
    Update u = f.update();
    c.arrange(f, u);
    EXPECT_EQ(error_of(f.run(u)), c.error(f));
    EXPECT_EQ(read_text(f.exe), "old program");
    EXPECT_EQ(mode_of(f.exe), UpdateFixture::kMode);
    // That case puts a second entry in the directory itself, so the listing cannot hold the
    // executable alone.
    if (c.name != "staging name taken by a directory") {
      EXPECT_THAT(f.entries(), testing::ElementsAre("dovranel"));
    }
  }
  // No redirect led to a request over plain HTTP.
  EXPECT_TRUE(plain.records().empty());
}

TEST(UpdateTest, TheUpdateKeySettingMustBe64HexDigits) {
  ReleaseServer server;
  Result<PublicKey> parsed = parse_public_key(server.public_key_hex());
  ASSERT_OK(parsed);
  EXPECT_EQ(*parsed, server.public_key());
  // In order: empty, 62 digits, 66 digits, and the right length of 64 with two characters that are
  // not hexadecimal.
  for (std::string bad : {std::string(), server.public_key_hex().substr(2),
                          server.public_key_hex() + "00", "zz" + server.public_key_hex().substr(2)}) {
    EXPECT_EQ(error_of(parse_public_key(bad)), "the update key is not 64 hexadecimal digits")
        << bad;
  }
  // The built-in key has to pass the same parser; only its form is checked here.
  ASSERT_OK(parse_public_key(kDefaultUpdateKey));
}

// ---- Uninstall -------------------------------------------------------------------------------

TEST(UninstallTest, KeepRemoveOrAskWithDefaultNo) {
  struct Case {
    std::string name;
    std::string dir_name;
    // When empty, the command has to ask; when set, it must not.
    std::optional<bool> preserve;
    std::optional<bool> answer;  // what the user answers when asked; none: reading fails
    bool with_executable = true;
    bool dir_left;               // the main directory is still there
    bool executable_left;
    // Selects the expected output: "." for the main directory, "dovranel" for the executable
    // inside it, and "" for no "Removed" line.
    std::string removed;         // relative to the main directory ("" for the directory itself)
    std::string error;
  };
  // The name matters only when the whole directory would go: "other" is refused with preserve
  // false but accepted with true. It is compared as a whole, so "x.dovranel" is refused too. The
  // answer false acts like preserve false, and a failed answer removes nothing.
  const std::vector<Case> cases = {
      {"keep", ".dovranel", true, {}, true, true, false, "dovranel", ""},
      {"remove", ".dovranel", false, {}, true, false, false, ".", ""},
      {"asked, default", ".dovranel", {}, false, true, false, false, ".", ""},
      {"asked, keep", ".dovranel", {}, true, true, true, false, "dovranel", ""},
      {"asked, no answer", ".dovranel", {}, {}, true, true, true, "", "EOF"},
      {"keep without an executable", ".dovranel", true, {}, false, true, false, "", ""},
      {"remove another name", "other", false, {}, true, true, true, "",
       "refusing to remove \"<dir>\": the main directory's name is not \".dovranel\""},
      {"remove a name ending in it", "x.dovranel", false, {}, true, true, true, "",
       "refusing to remove \"<dir>\": the main directory's name is not \".dovranel\""},
      {"keep under another name", "other", true, {}, true, true, false, "dovranel", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    const stdfs::path dir = home.path() / c.dir_name;
    // Nested, so that removal has to be recursive and keeping has to spare the whole tree.
    stdfs::create_directories(dir / "state" / "root");
    write_text(dir / "Config.toml", "user_id = \"u\"\n");
    write_text(dir / "state" / "root" / "state", "state");
    if (c.with_executable) write_text(dir / "dovranel", "program");
    // The lines setup added to the login files.
    const std::string profile = "# mine\n\n[ -x " + (dir / "dovranel").string() + " ] && start\n";
    write_text(home.path() / ".profile", profile);

    std::vector<std::pair<std::string, bool>> asked;
    install::AskYesNo ask = [&](std::string_view question, bool default_yes) -> Result<bool> {
      asked.emplace_back(std::string(question), default_yes);
      if (!c.answer) return Error("EOF");
      return *c.answer;
    };
    action::ActionLogger logger;
    Status r;
    std::string out = printed([&] { r = Uninstall{c.preserve}.run(logger, dir, ask); });

    std::string error = c.error;
    // The table cannot know the temporary path, so the 5 characters of "<dir>" are replaced by it
    // here.
    if (auto at = error.find("<dir>"); at != std::string::npos) error.replace(at, 5, dir.string());
    EXPECT_EQ(r.ok() ? "" : r.error().text(), error);
    if (c.preserve) {
      EXPECT_TRUE(asked.empty());
    } else {
      // Exactly one question, with false as the default, which means that an empty reply does not
      // preserve.
      EXPECT_EQ(asked, (std::vector<std::pair<std::string, bool>>{
                           {"Preserve configuration and synchronization state?", false}}));
    }
    EXPECT_EQ(stdfs::exists(dir), c.dir_left);
    EXPECT_EQ(stdfs::exists(dir / "dovranel"), c.executable_left);
    if (c.dir_left) {
      EXPECT_EQ(read_text(dir / "Config.toml"), "user_id = \"u\"\n");
      EXPECT_EQ(read_text(dir / "state" / "root" / "state"), "state");
    }
    // Stays empty when the command fails and when there was no executable to remove.
    std::string want_out;
    if (c.removed == ".") want_out = "Removed " + dir.string() + "\n";
    if (c.removed == "dovranel") want_out = "Removed " + (dir / "dovranel").string() + "\n";
    EXPECT_EQ(out, want_out);
    // The login file lies outside the main directory and must stay as it was, whatever the
    // outcome.
    EXPECT_EQ(read_text(home.path() / ".profile"), profile);
  }
}

TEST(UninstallTest, AMainDirectoryGivenWithATrailingSlashIsRemoved) {
  TempDir home;
  // With a slash at the end, `filename()` of this path is empty, so a name check on the path as
  // given would not see ".dovranel". The directory must be recognized and removed all the same.
  const stdfs::path dir = home.path() / ".dovranel";
  stdfs::create_directory(dir);
  write_text(dir / "Config.toml", "x");
  action::ActionLogger logger;
  // Makes the run fail if a question is asked although the choice was already given.
  install::AskYesNo never = [](std::string_view, bool) -> Result<bool> {
    return Error("not asked");
  };
  printed([&] {
    // A failed ASSERT leaves only this lambda, so the checks below still run.
    ASSERT_OK(Uninstall{false}.run(logger, stdfs::path(dir.string() + "/"), never));
  });
  EXPECT_FALSE(stdfs::exists(dir));
  EXPECT_TRUE(stdfs::exists(home.path()));
}

}  // namespace
}  // namespace dovranel::update
