/*
 * Checks how configuration values are read from and written to TOML and JSON, and how modes, root
 * conflicts, paths, locations and the main directory are worked out. Builder functions give the
 * values, and literal texts pin the bytes that must come out and the messages that must be
 * reported. Many TOML error cases edit one shared base document, so a change to its line count
 * moves the positions they expect. The main directory is tested last, by running a separate
 * program in a child process whose environment, user and neighbouring files the test controls.
 */
#include "config.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "installer_testutil.h"

namespace dovranel::config {
namespace {

using testutil::TempDir;

using testutil::error_of;

// These three values are repeated as plain text inside the TOML and JSON literals below, so
// changing one here means changing the texts too. The parse result is dereferenced without a
// check, which relies on the literals being well formed.
const Uuid kMachine = *Uuid::parse("0f6c2a54-3b1e-4d7a-9c2f-5e8b1a4d6c73");
const Uuid kPeer = *Uuid::parse("7d2e9b10-44c8-4f3a-8e61-b2c5d9a0f417");
const Uuid kOther = *Uuid::parse("a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d");

// The folder has to be spelled out in each call, "default" included, because the tests depend on
// the difference between a default folder, which is not written, and a named one, which is.
Sync make_sync(std::string path, Mode mode, std::string folder, std::vector<std::string> exclude) {
  return Sync{std::move(path), mode, std::move(folder), std::move(exclude)};
}

// Every optional key present, two roots (one in folder "work"), excludes, one route, and texts
// that need escaping.
UserConfig full_config() {
  // The values are chosen to exercise the writer. Quotes, a backslash, a newline, a tab and the
  // control byte 0x01 need escapes, the first root's "default" folder must leave no `folder` line,
  // and the second root's empty exclude list must still be written as `exclude = []`.
  UserConfig c;
  c.credentials = {"alice@example.com", "tok\"en\\x", "pass\nword\x01"};
  c.prop.host = "relay.example.org";
  c.prop.port = 8443;
  c.prop.daemon = true;
  c.prop.log_level = "debug";
  c.prop.source_of_truth = prot::SourceOfTruth::machine(kPeer);
  c.prop.require_direct_connection = false;
  c.prop.expose_port = 2345;
  c.prop.expose = true;
  c.unique_id = kMachine;
  c.sync = {make_sync("/home/u/code", Mode::PushPull, "default", {"target", "say \"hi\""}),
            make_sync("/home/u/work\tdir", Mode::Pull, "work", {})};
  // The route uses the same machine as source_of_truth, so its UUID shows up twice in the expected
  // text, once as a value and once inside the `[routes.…]` header.
  c.routes[kPeer] = Route{"10.0.0.5", 2345, true};
  return c;
}

const char* const kFullToml = R"(# The user ID is usually the email associated with the account
user_id = "alice@example.com"

# A secret which authorizes you to access the server
authentication_token = "tok\"en\\x"

# When provided, uses end-to-end encryption to prevent the server from being able to read the files.
# All clients must have the same value for this field
e2e_encryption_password = "pass\nword\u0001"

# The host of the sync server. The default is relay.dovranel.net
host = "relay.example.org"

# The port of the sync server. The default is 443
port = 8443

# Whether to run as a daemon.
# If this is false, your files will only be synchronized
# when you manually run dovranel in a terminal window
daemon = true

# Can be "error", "warn", "info", "debug", or "trace"
log_level = "debug"

# A client's unique_id.
# It indicates where the synchronization state is stored
source_of_truth = "7d2e9b10-44c8-4f3a-8e61-b2c5d9a0f417"

# When this setting is enabled, Dovranel will not proxy connections through the relay service.
# If you enable this, you need to declare a route to the source of truth in the "routes" table
require_direct_connection = false

# Allows fixing the port used by 'expose'. This can be used together with the 'routes' table to
# give other machines a fixed route to the source of truth so that they don't have to ask the relay service for a route
expose_port = 2345

# If this machine is the source of truth, and this setting is enabled, it will
# listen for direct connections from peers to avoid proxying through the relay service.
# If the source of truth is behind a NAT, you will probably need to set expose_port and add an entry to the 'routes' table in other machines,
# and probably configure your firewall too
expose = true

# The unique ID is used to avoid a client observing its own events and for brokering connections
unique_id = "0f6c2a54-3b1e-4d7a-9c2f-5e8b1a4d6c73"

[[sync]]
# Absolute path to a directory to synchronize
path = "/home/u/code"

# The mode can be:
# - "push" (only write to the server)
# - "pull" (only read from the server)
# - "push/pull" (both read and write to/from the server)
mode = "push/pull"

# A list of paths to exclude. Paths are relative to the sync root.
# For example, if path = 'code/project', and you want to ignore 'code/project/target',
# you should set exclude = ["target"]
exclude = [
    "target",
    "say \"hi\"",
]


[[sync]]
# Absolute path to a directory to synchronize
path = "/home/u/work\tdir"

# The mode can be:
# - "push" (only write to the server)
# - "pull" (only read from the server)
# - "push/pull" (both read and write to/from the server)
mode = "pull"

# The name of the remote folder to synchronize with
folder = "work"

# A list of paths to exclude. Paths are relative to the sync root.
# For example, if path = 'code/project', and you want to ignore 'code/project/target',
# you should set exclude = ["target"]
exclude = []


[routes.7d2e9b10-44c8-4f3a-8e61-b2c5d9a0f417]
host = "10.0.0.5"
port = 2345
disable_tls = true

)";

// No optional key, no root, no route.
UserConfig minimal_config() {
  // host and port are left unset, and so are the sync roots and routes. An expose_port of 0 is an
  // ordinary value here: it is written as `expose_port = 0`, not dropped like the unset relay
  // port.
  UserConfig c;
  c.credentials = {"bob", "t0k", std::nullopt};
  c.prop.daemon = false;
  c.prop.log_level = "info";
  c.prop.source_of_truth = prot::SourceOfTruth::server();
  c.prop.require_direct_connection = true;
  c.prop.expose_port = 0;
  c.prop.expose = false;
  c.unique_id = kMachine;
  return c;
}

// The exact output for minimal_config(). An unset key disappears together with its explanatory
// comment, and there is no `[[sync]]` block. The bare `[routes]` header stays although the map is
// empty, because the reader refuses a document without `routes`.
const char* const kMinimalToml = R"(# The user ID is usually the email associated with the account
user_id = "bob"

# A secret which authorizes you to access the server
authentication_token = "t0k"

# Whether to run as a daemon.
# If this is false, your files will only be synchronized
# when you manually run dovranel in a terminal window
daemon = false

# Can be "error", "warn", "info", "debug", or "trace"
log_level = "info"

# A client's unique_id.
# It indicates where the synchronization state is stored
source_of_truth = "server"

# When this setting is enabled, Dovranel will not proxy connections through the relay service.
# If you enable this, you need to declare a route to the source of truth in the "routes" table
require_direct_connection = true

# Allows fixing the port used by 'expose'. This can be used together with the 'routes' table to
# give other machines a fixed route to the source of truth so that they don't have to ask the relay service for a route
expose_port = 0

# If this machine is the source of truth, and this setting is enabled, it will
# listen for direct connections from peers to avoid proxying through the relay service.
# If the source of truth is behind a NAT, you will probably need to set expose_port and add an entry to the 'routes' table in other machines,
# and probably configure your firewall too
expose = false

# The unique ID is used to avoid a client observing its own events and for brokering connections
unique_id = "0f6c2a54-3b1e-4d7a-9c2f-5e8b1a4d6c73"

[routes]

)";

// ---- Config.toml round trips ---------------------------------------------------------------

TEST(ConfigToml, RoundTripsByteExactly) {
  // Reading and writing are each compared with a fixed text and a fixed value. Feeding the
  // writer's output back into the reader would miss a mistake that both sides share, such as the
  // same wrong key name.
  struct Case {
    const char* name;
    UserConfig config;
    const char* text;
  } cases[] = {{"full", full_config(), kFullToml}, {"minimal", minimal_config(), kMinimalToml}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_user_config(c.text);
    ASSERT_OK(read);
    EXPECT_EQ(*read, c.config);
    auto written = c.config.to_toml();
    ASSERT_OK(written);
    EXPECT_EQ(*written, c.text);
  }
}

TEST(ConfigToml, ReadsWhatHandWrittenFilesHold) {
  // Keys in any order and unknown keys; a root without folder is "default"; a route without
  // disable_tls uses TLS; an upper-case UUID is the machine form and is written in lower case.
  const char* text = R"(
include_only = ["x"]
unique_id = "0F6C2A54-3B1E-4D7A-9C2F-5E8B1A4D6C73"
expose = false
expose_port = 1
require_direct_connection = false
source_of_truth = "7D2E9B10-44C8-4F3A-8E61-B2C5D9A0F417"
log_level = "whatever"
daemon = true
authentication_token = "t"
user_id = "u"
surprise = { nested = 1 }
[[sync]]
path = "relative/dir"
mode = "push"
exclude = []
folder = "Default"
[[sync]]
mode = "pull"
path = "/abs"
exclude = ["a"]
[routes.a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d]
host = "h"
port = 22
)";
  // The text above has its roots with keys in different orders, so the checks that follow also
  // show that order within a table does not matter. `log_level = "whatever"` is accepted, so the
  // reader does not hold that field to the words listed in the file's own comment.
  auto c = read_user_config(text);
  ASSERT_OK(c);
  EXPECT_EQ(c->unique_id, kMachine);
  EXPECT_EQ(c->prop.source_of_truth, prot::SourceOfTruth::machine(kPeer));
  EXPECT_EQ(c->prop.log_level, "whatever");
  ASSERT_EQ(c->sync.size(), 2u);
  EXPECT_EQ(c->sync[0], make_sync("relative/dir", Mode::Push, "Default", {}));
  EXPECT_EQ(c->sync[1], make_sync("/abs", Mode::Pull, "default", {"a"}));
  ASSERT_EQ(c->routes.size(), 1u);
  EXPECT_EQ(c->routes.at(kOther), (Route{"h", 22, false}));

  // Unknown keys are dropped on reading, so a file that is read and written back loses them.
  auto written = c->to_toml();
  ASSERT_OK(written);
  EXPECT_EQ(written->find("include_only"), std::string::npos);
  EXPECT_EQ(written->find("surprise"), std::string::npos);
  EXPECT_NE(written->find("source_of_truth = \"7d2e9b10-44c8-4f3a-8e61-b2c5d9a0f417\""),
            std::string::npos);
  // The folder comparison is case-sensitive. "Default" differs from the implied "default" and has
  // to be written, while the second root, which had no folder line, gets none on the way out.
  EXPECT_NE(written->find("folder = \"Default\""), std::string::npos);
  EXPECT_EQ(written->find("folder = \"default\""), std::string::npos);
  // After one pass the text is stable: reading what was written gives an equal value, and writing
  // that value gives the same text again.
  auto again = read_user_config(*written);
  ASSERT_OK(again);
  EXPECT_EQ(*again, *c);
  EXPECT_EQ(again->to_toml().value(), *written);
}

TEST(ConfigToml, TwoRoutesReadBackAsTheSameMap) {
  UserConfig c = minimal_config();
  // The hosts and ports add two edge cases, quotes inside a host and 65535, the largest port that
  // fits in 16 bits.
  c.routes[kPeer] = Route{"peer.example", 1000, false};
  c.routes[kOther] = Route{"other \"quoted\"", 65535, true};
  auto text = c.to_toml();
  ASSERT_OK(text);
  // The two headers are searched for separately, so the test does not fix the order in which
  // routes are written. The newline in the pattern makes sure that nothing follows the closing
  // bracket.
  EXPECT_NE(text->find("[routes.7d2e9b10-44c8-4f3a-8e61-b2c5d9a0f417]\n"), std::string::npos);
  EXPECT_NE(text->find("[routes.a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d]\n"), std::string::npos);
  auto back = read_user_config(*text);
  ASSERT_OK(back);
  EXPECT_EQ(*back, c);
}

TEST(ConfigToml, ControlAndNonAsciiTextsRoundTrip) {
  UserConfig c = minimal_config();
  // The length must be given because the text contains a zero byte, at which a plain C string
  // would end. It is 22: 4 for "nul" and its byte, 4 for "del", 3 for "cr", 4 for "c1" and 7 for
  // "snow". The literal is split after each escape because a following letter such as the "d" of
  // "del" would otherwise be read as one more hex digit.
  c.credentials.user_id = std::string(
      "nul\x00"
      "del\x7f"
      "cr\r"
      "c1\xc2\x85"
      "snow\xe2\x98\x83",
      22);
  auto text = c.to_toml();
  ASSERT_OK(text);
  EXPECT_NE(text->find(R"(user_id = "nul\u0000del\u007Fcr\rc1\u0085snow)"
                       "\xe2\x98\x83\"\n"),
            std::string::npos)
      << *text;
  auto back = read_user_config(*text);
  ASSERT_OK(back);
  EXPECT_EQ(back->credentials.user_id, c.credentials.user_id);
}

TEST(ConfigToml, TextsThatAreNotUtf8AreNotWritten) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; kOther has namespace
    // scope and needs no capture.
    void (*damage)(UserConfig&);
    // The message names the TOML key that holds the bad text, not the table or element around it,
    // so a route's host is reported simply as `host`.
    const char* error;
  } cases[] = {
      {"root path", [](UserConfig& c) { c.sync[0].path = "/home/\xff"; },
       "path contains invalid UTF-8 characters"},
      {"exclude", [](UserConfig& c) { c.sync[0].exclude.push_back("bad\xc3"); },
       "exclude contains invalid UTF-8 characters"},
      {"token", [](UserConfig& c) { c.credentials.authentication_token = "\x80"; },
       "authentication_token contains invalid UTF-8 characters"},
      {"route host",
       [](UserConfig& c) {
         c.routes[kOther] = Route{"h\xfe", 1, false};
       },
       "host contains invalid UTF-8 characters"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // A new full_config() for each case keeps the damage of one case from deciding the result of
    // the next. The full form is needed because the first two cases change sync[0], which
    // minimal_config() does not have.
    UserConfig c = full_config();
    k.damage(c);
    EXPECT_EQ(error_of(c.to_toml()), k.error);
  }
}

// ---- Config.toml errors --------------------------------------------------------------------

// A valid document whose lines the error cases replace one at a time. Its last table header is
// the routes header on line 13.
const char* const kBase = R"(user_id = "u"
authentication_token = "t"
daemon = true
log_level = "info"
source_of_truth = "server"
require_direct_connection = false
expose_port = 0
expose = false
unique_id = "0f6c2a54-3b1e-4d7a-9c2f-5e8b1a4d6c73"
[[sync]]
path = "/p"
mode = "push"
[routes.7d2e9b10-44c8-4f3a-8e61-b2c5d9a0f417]
host = "h"
port = 1
exclude_me = 1
)";

// `text` with the first `from` replaced by `to`.
std::string edit(std::string text, std::string_view from, std::string_view to) {
  // A pattern that is not found is reported as a failure and the text comes back unchanged.
  // Without that report, an edit that no longer matches would test the wrong document. EXPECT is
  // used because ASSERT cannot return from a function that yields a value.
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The base document with a complete root (an `exclude` line after `mode`, so the routes header
// moves to line 14) and one edit.
std::string base_with(std::string_view from, std::string_view to) {
  // The exclude line goes in first, so `from` may match it too, and the outer edit works on line
  // numbers that are already shifted. Only the first match is replaced: `port = 1\n` reaches the
  // route's port because `expose_port = 0` does not match.
  return edit(edit(kBase, "mode = \"push\"\n", "mode = \"push\"\nexclude = []\n"), from, to);
}

TEST(ConfigToml, InvalidDocumentsGiveExactErrors) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  } cases[] = {
      {"empty document", "", "missing field `unique_id`"},
      {"only comments", "# nothing\n\n", "missing field `unique_id`"},
      {"unique_id reported before user_id",
       edit(base_with("user_id = \"u\"\n", ""),
            "unique_id = \"0f6c2a54-3b1e-4d7a-9c2f-5e8b1a4d6c73\"\n", ""),
       "missing field `unique_id` at line 12 column 1"},
      {"routes missing, no header", "unique_id = \"0f6c2a54-3b1e-4d7a-9c2f-5e8b1a4d6c73\"\n",
       "missing field `routes` at line 1 column 1"},
      {"user_id missing", (base_with("user_id = \"u\"\n", "")),
       "missing field `user_id` at line 13 column 1"},
      {"relay port 70000", (base_with("daemon = true\n", "daemon = true\nport = 70000\n")),
       "invalid value: integer `70000`, expected u16 at line 15 column 1"},
      {"route port 70000", (base_with("port = 1\n", "port = 70000\n")),
       "invalid value: integer `70000`, expected u16 for key "
       "`routes.7d2e9b10-44c8-4f3a-8e61-b2c5d9a0f417.port` at line 16 column 8"},
      {"Server with a capital S", (base_with("\"server\"", "\"Server\"")),
       "data did not match any variant of untagged enum SourceOfTruth at line 14 column 1"},
      {"bad mode", (base_with("\"push\"", "\"Push\"")),
       "unknown variant `Push`, expected one of `push`, `pull`, `push/pull` for key `sync.mode` "
       "at line 12 column 8"},
      {"wrong kind among the flattened keys", (base_with("daemon = true", "daemon = \"yes\"")),
       "invalid type: string \"yes\", expected a boolean at line 14 column 1"},
      {"root without exclude", kBase, "missing field `exclude` for key `sync` at line 10 column 1"},
      {"unique_id not a UUID", (base_with("\"0f6c2a54-3b1e-4d7a-9c2f-5e8b1a4d6c73\"", "\"0f6c\"")),
       "invalid UUID length: expected 36 characters (or 32 without hyphens), found 4 for key "
       "`unique_id` at line 9 column 13"},
      {"routes not a table", "unique_id = \"0f6c2a54-3b1e-4d7a-9c2f-5e8b1a4d6c73\"\nroutes = 3\n",
       "invalid type: integer `3`, expected a map for key `routes` at line 2 column 10"},
      {"sync element not a table",
       "unique_id = \"0f6c2a54-3b1e-4d7a-9c2f-5e8b1a4d6c73\"\nsync = [\"x\"]\n[routes]\n",
       "invalid type: string \"x\", expected struct Sync for key `sync` at line 2 column 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The document itself is added to the trace so that a wrong line number can be counted out
    // from the failure output.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of(read_user_config(c.text)), c.error);
  }
}

TEST(ConfigToml, IntegersPastSixtyFourBitsAreRefused) {
  // The TOML library saturates these; read as they came, a port could end up in range.
  struct Case {
    // The hex case is 2^64 + 0x16, which would become 22, a valid port, if the upper bits were
    // lost. The number is quoted as it was typed, underscores included, and the column is where it
    // starts, sign included: in `x = [1, -9…` that is column 9. The check covers unknown keys and
    // array elements too, and runs before missing fields are reported.
    const char* text;
    const char* error;
  } cases[] = {
      {"port = 99999999999999999999\n",
       "integer `99999999999999999999` does not fit in 64 bits at line 1 column 8"},
      {"a = 1\nport = 0x1_0000_0000_0000_0016\n",
       "integer `0x1_0000_0000_0000_0016` does not fit in 64 bits at line 2 column 8"},
      {"x = [1, -9223372036854775809]\n",
       "integer `-9223372036854775809` does not fit in 64 bits at line 1 column 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of(read_user_config(c.text)), c.error);
  }
  // The extremes that do fit are values like any other.
  EXPECT_EQ(error_of(read_user_config("a = -9223372036854775808\nb = 0x7FFFFFFFFFFFFFFF\n")),
            "missing field `unique_id` at line 1 column 1");
}

TEST(ConfigToml, SyntaxErrorsNameLineAndColumn) {
  // The stray `c` is the seventh character of the second line.
  auto r = read_user_config("a = 1\nb = 2 c\n");
  ASSERT_FALSE(r.ok());
  // Only the position is pinned, not the rest of the wording. The next check requires that the
  // message has no line break, so it fits on one line of output.
  EXPECT_NE(r.error().text().find(" at line 2 column 7"), std::string::npos) << r.error().text();
  EXPECT_EQ(r.error().text().find('\n'), std::string::npos) << r.error().text();
}

// Inputs that crashed the TOML library, found by fuzzing: bytes that are not UTF-8 inside a
// literal string made it read past its buffer, and deep nesting ran it out of stack. Both are
// refused before the library sees them, by every TOML reader.
TEST(ConfigToml, TextsThatCrashedTheParserAreRefusedFirst) {
  // 0xC4 announces a two-byte character but is followed by a quote or a line end, and 0xFF does
  // not occur in UTF-8 at all. Basic strings and comments are included besides literal strings,
  // which shows that the check covers the document's bytes and not one kind of token.
  const std::string bad_utf8[] = {"a = '\xc4'\n", "'\xc4'", "'\xff'", "a = \"\xc4\"\n",
                                  "# \xc4\n"};
  for (const auto& text : bad_utf8) {
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_EQ(error_of(read_user_config(text)), "stream did not contain valid UTF-8");
    // The second reader gets the same inputs because the check has to come before parsing there as
    // well.
    EXPECT_EQ(error_of(read_setup_detail(text)), "stream did not contain valid UTF-8");
  }

  auto repeat = [](std::string_view part, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += part;
    return out;
  };
  // Nested 128 deep is read (and then fails for the missing `unique_id`); one more is refused
  // where it begins, whatever nests: arrays, inline tables, dotted keys, table headers, mixes.
  struct Case {
    const char* name;
    // std::function is needed because the lambdas capture `repeat`, so they cannot become the
    // plain function pointers used in other tables.
    std::function<std::string(size_t)> doc;  // a document nested `n` deep
    // These follow from the layout. For arrays, `a = ` takes 4 columns, so bracket 129 is at 4 +
    // 129 = 133. For inline tables, 128 openings of 3 characters come first, giving 4 + 384 + 1 =
    // 389. A dotted key is refused at a dot, the 128th one at column 2 * 128 = 256, while a table
    // header is reported at the start of its line.
    std::string refused_at;                  // the position reported at depth 129
  } cases[] = {
      {"arrays", [&](size_t n) { return "a = " + repeat("[", n) + repeat("]", n) + "\n"; },
       "line 1 column 133"},
      {"inline tables",
       [&](size_t n) { return "a = " + repeat("{b=", n) + "1" + repeat("}", n) + "\n"; },
       "line 1 column 389"},
      {"dotted key", [&](size_t n) { return repeat("a.", n - 1) + "a = 1\n"; },
       "line 1 column 256"},
      {"dotted key in an inline table",
       [&](size_t n) { return "x = {" + repeat("a.", n - 2) + "a = 1}\n"; },
       "line 1 column 259"},
      {"table header", [&](size_t n) { return "[" + repeat("a.", n - 1) + "a]\nb = 1\n"; },
       "line 1 column 1"},
      {"header then dotted key",
       [&](size_t n) { return "[[t]]\n" + repeat("a.", n - 3) + "a = 1\n"; },
       "line 2 column 252"},
      {"arrays of inline tables over many lines",
       [&](size_t n) {
         return "a = [\n" + repeat("{b = [\n", (n - 1) / 2) + "1" + repeat("]}\n", (n - 1) / 2) +
                "]\n";
       },
       "line 65 column 6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Getting as far as the missing field proves that the whole text was accepted and parsed; a
    // depth error would have been reported instead.
    EXPECT_EQ(error_of(read_user_config(c.doc(128))), "missing field `unique_id` at line 1 column 1")
        << c.doc(128);
    // The same generator with one more level has to fail, so the pair of checks fixes the limit
    // from both sides.
    EXPECT_EQ(error_of(read_user_config(c.doc(129))), "recursion limit exceeded at " + c.refused_at);
    EXPECT_EQ(error_of(read_setup_detail(c.doc(129))),
              "recursion limit exceeded at " + c.refused_at);
  }
  // The documents the fuzzer found: 4,000 arrays and 3,000 inline tables deep.
  EXPECT_EQ(error_of(read_user_config("a = " + repeat("[", 4000))),
            "recursion limit exceeded at line 1 column 133");
  // The column is the same as for 129 levels, so the scan stops at the first level too many
  // however much text follows. The brackets are left unclosed, yet depth is reported and not a
  // syntax error.
  EXPECT_EQ(error_of(read_user_config("a = " + repeat("{b=", 3000))),
            "recursion limit exceeded at line 1 column 389");

  // Brackets, dots and quotes inside strings and comments nest nothing.
  const std::string deep = repeat("[{.", 300);
  // Each text holds far more than 128 brackets or dots where they mean nothing. The awkward
  // endings matter most: an escaped quote before the closing one, a lone quote inside a multi-line
  // string, and runs of four or five quotes in which the last three close the string and the
  // others belong to it. In the last text the dots are decimal points. A scanner that misjudged
  // one of these would count the brackets or report the wrong error.
  const std::string flat[] = {
      "a = \"" + deep + "\\\"\"\n",
      "a = '" + deep + "'\n",
      "a = \"\"\"\n" + deep + "\"\n\"\"\"\n",
      "a = '''" + deep + "''''\n",
      "a = \"\"\"x\"\"\"\"\"\nb = 1 # " + deep + "\n",
      "\"" + deep + "\" = 1\n",
      "[\"" + deep + "\"]\nb = 1\n",
      "a = [ # " + deep + "\n  1.5, 2.5, " + repeat("3.5, ", 200) + "]\n",
  };
  for (const auto& text : flat) {
    SCOPED_TRACE(text);
    // rfind with start position 0 is a prefix test: it gives 0 if the message begins with the
    // phrase and npos otherwise. The position at the end of the message is left out of the
    // comparison.
    EXPECT_EQ(error_of(read_user_config(text)).rfind("missing field `unique_id`", 0), 0u)
        << error_of(read_user_config(text));
  }
}

TEST(ConfigToml, MissingSyncMeansNoRootsAndBareRoutesHeaderNoRoutes) {
  // The two tables are treated differently when they are absent. `sync` may be left out
  // altogether, whereas `routes` has to appear, if only as an empty header, or reading fails.
  auto c = read_user_config(
      "unique_id = \"0f6c2a54-3b1e-4d7a-9c2f-5e8b1a4d6c73\"\nuser_id = \"u\"\n"
      "authentication_token = \"t\"\ndaemon = true\nlog_level = \"info\"\n"
      "source_of_truth = \"server\"\nrequire_direct_connection = false\nexpose_port = 0\n"
      "expose = false\n[routes]\n");
  ASSERT_OK(c);
  EXPECT_TRUE(c->sync.empty());
  EXPECT_TRUE(c->routes.empty());
}

// ---- detail.toml ---------------------------------------------------------------------------

TEST(SetupDetailToml, RoundTripsInPlainForm) {
  // Unlike Config.toml, this text has no explanatory comments and no blank lines. An unset
  // password leaves out its line entirely.
  struct Case {
    SetupDetail detail;
    const char* text;
  } cases[] = {
      {{true, false, std::nullopt}, "start_on_login = true\nadd_to_path = false\n"},
      {{false, true, "se\"cret"},
       "start_on_login = false\nadd_to_path = true\ne2e_encryption_password = \"se\\\"cret\"\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_toml(c.detail).value(), c.text);
    auto back = read_setup_detail(c.text);
    ASSERT_OK(back);
    EXPECT_EQ(*back, c.detail);
  }
  // Both flags are required, and a number is not taken for a boolean. In the second message the
  // column is 18 because `start_on_login = ` fills the first 17.
  EXPECT_EQ(error_of(read_setup_detail("start_on_login = true\n")),
            "missing field `add_to_path` at line 1 column 1");
  EXPECT_EQ(error_of(read_setup_detail("start_on_login = 1\nadd_to_path = true\n")),
            "invalid type: integer `1`, expected a boolean for key `start_on_login` at line 1 "
            "column 18");
}

// ---- JSON ----------------------------------------------------------------------------------

TEST(ConfigJson, WritesGoldenTexts) {
  PropagatedConfig prop = minimal_config().prop;
  PropagatedConfig prop_full = full_config().prop;
  // JSON treats an unset optional differently from TOML: the key stays, with the value null. The
  // same goes for `host` and `port` below. The literals also fix the order of the keys and the
  // absence of spaces.
  EXPECT_EQ(write_json_text(Credentials{"u", "t", std::nullopt}).value(),
            R"({"user_id":"u","authentication_token":"t","e2e_encryption_password":null})");
  EXPECT_EQ(
      write_json_text(prop).value(),
      R"({"host":null,"port":null,"daemon":false,"log_level":"info","source_of_truth":"server",)"
      R"("require_direct_connection":true,"expose_port":0,"expose":false})");
  EXPECT_EQ(
      write_json_text(prop_full).value(),
      R"({"host":"relay.example.org","port":8443,"daemon":true,"log_level":"debug",)"
      R"("source_of_truth":"7d2e9b10-44c8-4f3a-8e61-b2c5d9a0f417","require_direct_connection":false,)"
      R"("expose_port":2345,"expose":true})");
  // `folder` is the exception to writing null: a "default" folder drops the key, as in TOML, and
  // any other name puts it between `mode` and `exclude`.
  EXPECT_EQ(write_json_text(make_sync("/a", Mode::Push, "default", {"x"})).value(),
            R"({"path":"/a","mode":"push","exclude":["x"]})");
  EXPECT_EQ(write_json_text(make_sync("/a", Mode::PushPull, "work", {})).value(),
            R"({"path":"/a","mode":"push/pull","folder":"work","exclude":[]})");
  EXPECT_EQ(write_json_text(SetupDetail{true, false, "p"}).value(),
            R"({"start_on_login":true,"add_to_path":false,"e2e_encryption_password":"p"})");
  EXPECT_EQ(write_json_text(Mode(Mode::Pull)).value(), R"("pull")");
  // Bytes that are not UTF-8 give an error result that names the field, with the same wording as
  // the TOML writer.
  EXPECT_EQ(error_of(write_json_text(make_sync("/\xff", Mode::Push, "default", {}))),
            "path contains invalid UTF-8 characters");
}

TEST(ConfigJson, ReadsWhatItWritesAndWhatTheApiSends) {
  // Both states of the optional password are tried, so the null written for the unset one has to
  // read back as unset.
  for (const Credentials& c : {Credentials{"u", "t", std::nullopt}, Credentials{"u", "t", "e"}}) {
    EXPECT_EQ(read_json_text<Credentials>(write_json_text(c).value()).value(), c);
  }
  EXPECT_EQ(read_json_text<PropagatedConfig>(write_json_text(full_config().prop).value()).value(),
            full_config().prop);
  // An unknown key is ignored and a missing folder becomes "default".
  EXPECT_EQ(read_json_text<Sync>(R"({"path":"/a","mode":"pull","exclude":[],"extra":1})").value(),
            make_sync("/a", Mode::Pull, "default", {}));
  // A missing optional key means the same as an explicit null.
  EXPECT_EQ(read_json_text<Credentials>(R"({"user_id":"u","authentication_token":"t"})").value(),
            (Credentials{"u", "t", std::nullopt}));

  // `config` may be absent, null or an object, and the first two give the same result. The third
  // case also puts the keys in another order and adds an unknown one inside the nested object.
  struct Auth {
    const char* json;
    AuthResponse expected;
  } answers[] = {
      {R"({"user_id":"u"})", {"u", std::nullopt}},
      {R"({"user_id":"u","config":null})", {"u", std::nullopt}},
      {R"({"config":{"source_of_truth":"server","more":[]},"user_id":"u"})",
       {"u", RemoteConfig{prot::SourceOfTruth::server()}}},
      {R"({"user_id":"u","config":{"source_of_truth":"7d2e9b10-44c8-4f3a-8e61-b2c5d9a0f417"}})",
       {"u", RemoteConfig{prot::SourceOfTruth::machine(kPeer)}}},
  };
  for (const auto& a : answers) {
    SCOPED_TRACE(a.json);
    auto r = read_json_text<AuthResponse>(a.json);
    ASSERT_OK(r);
    EXPECT_EQ(*r, a.expected);
  }
}

TEST(ConfigJson, InvalidDocumentsGiveExactErrors) {
  struct Case {
    const char* name;
    // The target types differ from case to case, so each reader is reduced to one signature that
    // reports success or the error. The value read is thrown away.
    Result<bool> (*read)(const char*);
    const char* json;
    const char* error;
  };
  // The pointer argument is there only to pass the type T to the lambda and is not dereferenced,
  // which is why null will do. The unary plus turns the inner lambda into a plain function
  // pointer, so readers for different types fit the same table column.
  auto as = []<class T>(T*) {
    return +[](const char* j) -> Result<bool> {
      auto r = read_json_text<T>(j);
      if (!r.ok()) return r.error();
      return true;
    };
  };
  auto creds = as(static_cast<Credentials*>(nullptr));
  auto prop = as(static_cast<PropagatedConfig*>(nullptr));
  auto sync = as(static_cast<Sync*>(nullptr));
  auto auth = as(static_cast<AuthResponse*>(nullptr));
  auto detail = as(static_cast<SetupDetail*>(nullptr));
  auto mode = as(static_cast<Mode*>(nullptr));
  Case cases[] = {
      {"duplicate key", creds, R"({"user_id":"a","authentication_token":"t","user_id":"b"})",
       "duplicate field `user_id`"},
      {"duplicate key in a nested object", auth,
       R"({"user_id":"u","config":{"source_of_truth":"server","source_of_truth":"server"}})",
       "duplicate field `source_of_truth`"},
      {"missing token", creds, R"({"user_id":"a"})", "missing field `authentication_token`"},
      {"null where a text is required", creds, R"({"user_id":null,"authentication_token":"t"})",
       "invalid type: null, expected a string"},
      {"port 70000", prop,
       R"({"port":70000,"daemon":true,"log_level":"x","source_of_truth":"server",)"
       R"("require_direct_connection":false,"expose_port":1,"expose":false})",
       "invalid value: integer `70000`, expected u16"},
      {"negative expose_port", prop,
       R"({"daemon":true,"log_level":"x","source_of_truth":"server",)"
       R"("require_direct_connection":false,"expose_port":-1,"expose":false})",
       "invalid value: integer `-1`, expected u16"},
      {"Server", auth, R"({"user_id":"u","config":{"source_of_truth":"Server"}})",
       "data did not match any variant of untagged enum SourceOfTruth"},
      {"source of truth not a text", auth, R"({"user_id":"u","config":{"source_of_truth":1}})",
       "data did not match any variant of untagged enum SourceOfTruth"},
      {"bad mode", sync, R"({"path":"/a","mode":"both","exclude":[]})",
       "unknown variant `both`, expected one of `push`, `pull`, `push/pull`"},
      {"bare bad mode", mode, R"("Push")",
       "unknown variant `Push`, expected one of `push`, `pull`, `push/pull`"},
      {"record not an object", sync, R"([1])", "invalid type: sequence, expected struct Sync"},
      {"exclude element", sync, R"({"path":"/a","mode":"push","exclude":[true]})",
       "invalid type: boolean `true`, expected a string"},
      {"wrong kind", detail, R"({"start_on_login":"yes","add_to_path":true})",
       "invalid type: string \"yes\", expected a boolean"},
      {"config of the wrong kind", auth, R"({"user_id":"u","config":5})",
       "invalid type: integer `5`, expected struct RemoteConfig"},
  };
  // The messages are those of the TOML reader without a key path or position. A repeated key is an
  // error, even in a nested object and even when both values are equal, instead of the last one
  // winning.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(c.read(c.json)), c.error);
  }
  // For text that is not complete JSON only the failure is required, not a particular message.
  EXPECT_FALSE(read_json_text<Credentials>("{\"user_id\":").ok());
  // 10,000 nested arrays must come back as an error result; the test also fails if reading them
  // uses up the stack and ends the process.
  std::string deep(10000, '[');
  EXPECT_FALSE(read_json_text<Sync>(deep + std::string(10000, ']')).ok());
}

// ---- Mode, conflicts, path_to_string -------------------------------------------------------

TEST(Mode, FromStrAcceptsExactlyTheThreeWords) {
  struct Case {
    const char* text;
    // An empty optional marks a text that must be refused, and then `error` holds the expected
    // message. For accepted words `error` is not looked at.
    std::optional<Mode> mode;
    const char* error;
  } cases[] = {
      {"push", Mode::Push, ""},
      {"pull", Mode::Pull, ""},
      {"push/pull", Mode::PushPull, ""},
      {"push/pull ", std::nullopt,
       "parsing mode: unknown variant `push/pull `, expected one of `push`, `pull`, `push/pull`"},
      {"Push", std::nullopt,
       "parsing mode: unknown variant `Push`, expected one of `push`, `pull`, `push/pull`"},
      {"", std::nullopt,
       "parsing mode: unknown variant ``, expected one of `push`, `pull`, `push/pull`"},
      {"pu\\sh\"", std::nullopt,
       "parsing mode: unknown variant `pu\\sh\"`, expected one of `push`, `pull`, `push/pull`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Nothing is trimmed or folded: a trailing space or a capital letter is enough for refusal.
    // The message repeats the input between backticks as it came, without escaping the backslash
    // or the quote.
    auto r = Mode::from_str(c.text);
    if (c.mode) {
      ASSERT_OK(r);
      EXPECT_EQ(*r, *c.mode);
      // Formatting has to give back the very word that was parsed, so the printed form can be read
      // in again.
      EXPECT_EQ(fmt::format("{}", *r), c.text);
    } else {
      EXPECT_EQ(error_of(r), c.error);
    }
  }
  // A line break inside the word must be refused too, but how the message shows it is left open.
  EXPECT_FALSE(Mode::from_str("pu\nsh").ok());
}

TEST(Sync, ConflictsComparesFolderAndWholeComponents) {
  // Two roots conflict when their folders are equal and one path is the other or lies above it, in
  // either direction. "/home/u/code" is a textual prefix of "/home/u/codex", but "code" and
  // "codex" are different components, so there is no conflict. Folder names are case-sensitive:
  // "work" and "Work" may share a path.
  struct Case {
    const char* a;
    const char* folder_a;
    const char* b;
    const char* folder_b;
    bool conflict;
  } cases[] = {
      {"/home/u/code", "default", "/home/u/code/app", "default", true},
      {"/home/u/code/app", "default", "/home/u/code", "default", true},
      {"/home/u/code", "default", "/home/u/code", "default", true},  // itself
      {"/home/u/code", "default", "/home/u/codex", "default", false},
      {"/data/a", "default", "/dat", "default", false},
      {"/home/u/code", "default", "/home/u/code/app", "work", false},
      {"/home/u/code", "work", "/home/u/code", "Work", false},
      {"/data/a/", "x", "/data//a/b", "x", true},  // separators do not make components
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    // The two sides have different modes, Push and Pull, so the conflicts expected here do not
    // depend on the modes being equal.
    EXPECT_EQ(make_sync(c.a, Mode::Push, c.folder_a, {})
                  .conflicts(make_sync(c.b, Mode::Pull, c.folder_b, {})),
              c.conflict);
  }
}

TEST(PathToString, ShowsTextStripsPrefixAndQuotesBadBytesAndControls) {
  struct Case {
    std::string path;
    std::string text;
  } cases[] = {
      {"", "\"\""},
      {"\\\\?\\C:\\data", "C:\\data"},
      {"\\\\?\\", "\"\""},
      {"/home/u/say \"hi\"", "/home/u/say \"hi\""},
      {"/snow\xe2\x98\x83", "/snow\xe2\x98\x83"},
      {"/a/\xff\"b\\\n", "\"/a/\\xFF\\\"b\\\\\\n\""},
      // Control characters would forge a log line or act on a terminal: the name is quoted.
      {"x\n[WARN] forged\x1b]0;t\a", R"("x\n[WARN] forged\u{1b}]0;t\u{7}")"},
      {"/a\tb", R"("/a\tb")"},
      {"/csi\xc2\x9b" "2J", R"("/csi\u{9b}2J")"},
      // Printable text of any kind is shown as it is.
      {"/caf\u00e9/e\u0301", "/caf\u00e9/e\u0301"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(path_to_string(c.path), c.text);
  }
}

// ---- Locations -----------------------------------------------------------------------------

Location folder(std::string name) { return Location{Location::Folder{std::move(name)}}; }
// A location is either a named folder or a path specification, which in turn is local or remote.
// These helpers hide the nesting so that the table below stays readable.
Location local(std::string path) { return Location{PathSpec{PathSpec::Local{std::move(path)}}}; }
Location remote(std::string host, std::string path) {
  return Location{PathSpec{PathSpec::Remote{std::move(host), std::move(path)}}};
}

TEST(Location, FromStrAndDisplay) {
  struct Case {
    const char* text;
    Location location;
    const char* shown;
  } cases[] = {
      {"dovranel://work", folder("work"), "dovranel://work"},
      {"dovranel://", folder(""), "dovranel://"},
      {"dovranel://a:b", folder("a:b"), "dovranel://a:b"},  // the scheme wins over the colon
      {":work", folder("work"), "dovranel://work"},
      {":", folder(""), "dovranel://"},
      {"DOVRANEL://x", remote("DOVRANEL", "//x"), "DOVRANEL://x"},  // case-sensitive scheme
      {"dovranel:/x", remote("dovranel", "/x"), "dovranel:/x"},     // shorter than the scheme
      {"/tmp/a:b", remote("/tmp/a", "b"), "/tmp/a:b"},              // the first colon decides
      {"me@h:dir/sub", remote("me@h", "dir/sub"), "me@h:dir/sub"},
      {"host:a:b", remote("host", "a:b"), "host:a:b"},
      {"host:", remote("host", ""), "host:\"\""},
      {"~/code", local("~/code"), "~/code"},
      {" spaced ", local(" spaced "), " spaced "},
      {"", local(""), "\"\""},
      {"\\\\?\\C:\\data", remote("\\\\?\\C", "\\data"), "\\\\?\\C:\\data"},
      {"h:\\\\?\\x", remote("h", "\\\\?\\x"), "h:x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // There is no error to check, since parsing gives a location for whatever text comes in, the
    // empty one included.
    Location l = Location::from_str(c.text);
    EXPECT_EQ(l, c.location);
    // The shown form is not always the input. ":work" is shown with the full scheme, an empty path
    // as `""`, and a `\\?\` prefix is left out of the path part, so "h:\\?\x" is shown as "h:x"
    // although the location keeps the prefix.
    EXPECT_EQ(fmt::format("{}", l), c.shown);
  }
}

// ---- Secrets -------------------------------------------------------------------------------

TEST(DebugForms, NeverShowTheTokenOrTheEndToEndValue) {
  UserConfig c = full_config();
  // Both secrets contain the word SECRET, so one search finds a leak of either.
  c.credentials.authentication_token = "TOKEN-SECRET";
  c.credentials.e2e_encryption_password = "E2E-SECRET";
  SetupDetail d{true, true, "E2E-SECRET"};
  std::ostringstream os;
  os << c << d << c.credentials;
  // Formatting, the debug string and stream output are all tried, because a mask in one of them
  // would not show that the others have it.
  for (const std::string& s : {fmt::format("{}", c), fmt::format("{}", c.credentials),
                               fmt::format("{}", d), debug_string(c), os.str()}) {
    EXPECT_EQ(s.find("SECRET"), std::string::npos) << s;
    // The asterisks must be present, so a set value is shown as masked and does not simply vanish
    // from the output.
    EXPECT_NE(s.find("***"), std::string::npos) << s;
  }
  // Fields that are not secret remain readable; hiding the whole record would pass the checks
  // above but fail here.
  EXPECT_NE(debug_string(c).find("alice@example.com"), std::string::npos);
}

// ---- InitInfo ------------------------------------------------------------------------------

using testutil::write_text;

TEST(InitInfo, ReadsConfigTomlOrSaysWhy) {
  // The steps share this one directory, and each replaces the Config.toml of the step before, so
  // their order matters: the first needs the file to be absent.
  TempDir dir;
  EXPECT_EQ(error_of(InitInfo::create(dir.path())),
            "error reading Config.toml: No such file or directory (os error 2)");
  // Bytes that are not UTF-8 count as a reading error, not a parsing error, so the prefix of the
  // message differs from the cases that follow.
  write_text(dir.path() / "Config.toml", "user_id = \"\xff\"\n");
  EXPECT_EQ(error_of(InitInfo::create(dir.path())),
            "error reading Config.toml: stream did not contain valid UTF-8");
  write_text(dir.path() / "Config.toml", "");
  EXPECT_EQ(error_of(InitInfo::create(dir.path())),
            "error parsing Config.toml: missing field `unique_id`");
  write_text(dir.path() / "Config.toml", "x = [\n");
  // An array that is never closed. Only the prefix and the presence of a line number are checked,
  // because the middle of the message is not pinned here.
  auto bad = InitInfo::create(dir.path());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text().rfind("error parsing Config.toml: ", 0), 0u) << bad.error().text();
  EXPECT_NE(bad.error().text().find(" at line "), std::string::npos) << bad.error().text();

  write_text(dir.path() / "Config.toml", kFullToml);
  // The directory is kept as given, relative or not.
  std::filesystem::path relative = std::filesystem::relative(dir.path());
  auto info = InitInfo::create(relative);
  ASSERT_OK(info);
  // Comparing with the relative path would fail if create() had made it absolute.
  EXPECT_EQ(info->maindir, relative);
  EXPECT_EQ(info->config, full_config());
}

// ---- maindir, against the real program in a temporary directory ----------------------------

struct ProbeRun {
  std::string out;
  std::string err;
};

// Runs `exe` with exactly `env`, optionally as a user that has no entry in the user database
// (so that it has no home directory at all).
ProbeRun run_probe(const std::filesystem::path& exe, const std::vector<std::string>& env,
                   bool nobody, const std::filesystem::path& scratch) {
  // The output goes to files, not pipes, so the parent can wait for the child first and read
  // afterwards without the child blocking on a full pipe.
  std::filesystem::path out = scratch / "out", err = scratch / "err";
  pid_t pid = fork();
  if (pid == 0) {
    // Both files are opened before the switch of user, because an open descriptor stays usable
    // after the process has lost the right to open the file itself.
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    // Descriptors 1 and 2 stay open across execve, so the probe writes its standard output and
    // error into these files.
    dup2(o, 1);
    dup2(e, 2);
    if (nobody) {
      // A uid far outside any user database on a test machine.
      if (setgroups(0, nullptr) != 0 || setgid(54321) != 0 || setuid(54321) != 0) _exit(120);
    }
    // execve expects an array of pointers that ends in null. The pointers refer to the strings in
    // `env`, which stay in place until the call; the casts are needed only for the parameter type.
    std::vector<char*> envp;
    for (const auto& s : env) envp.push_back(const_cast<char*>(s.c_str()));
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
    // The given list is the child's whole environment, so a HOME or DOVRANEL_DIR set for the test
    // run cannot influence the result.
    execve(exe.c_str(), argv, envp.data());
    // Reached only if execve fails. _exit ends the forked copy at once, without running the test
    // program's exit handlers or flushing its buffers a second time. The code 121 tells this
    // failure from 120, a failed switch of user.
    _exit(121);
  }
  int status = 0;
  // Waiting comes before reading, so the files are complete when they are read.
  waitpid(pid, &status, 0);
  // The printed status is the raw value from waitpid, not the exit code. On Linux the code sits in
  // the second byte, so 121 appears as 121 * 256 = 30976.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "probe status " << status;
  auto slurp = [](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  return {slurp(out), slurp(err)};
}

TEST(Maindir, PrecedenceOfEnvironmentExecutableDirectoryAndHome) {
  TempDir tmp;
  // Readable for the unprivileged run too.
  std::filesystem::permissions(tmp.path(), std::filesystem::perms::all);
  std::filesystem::path bin = tmp.path() / "bin";
  std::filesystem::create_directory(bin);
  // The program looks for Config.toml next to its own executable, so the test runs a private copy
  // in a directory whose contents it can change.
  std::filesystem::copy_file(DOVRANEL_MAINDIR_PROBE, bin / "dovranel");
  std::filesystem::path exe = bin / "dovranel";
  // This directory is not created anywhere in the test: the expected path is worked out from HOME
  // alone and does not have to exist.
  std::string home = (tmp.path() / "home").string();
  std::string bin_dir = bin.string();

  struct Case {
    // The sources are tried in the order DOVRANEL_DIR, the executable's directory if it holds a
    // Config.toml, then the home directory. The first case offers all three and expects the
    // variable to win; the second empties the variable and expects the executable's directory
    // although HOME is set. The last has none of them and falls back to the relative ".dovranel"
    // with a message on standard error.
    const char* name;
    std::vector<std::string> env;
    bool config_beside;  // a Config.toml next to the executable
    // Has an effect only when config_beside is set.
    bool config_is_dir;
    bool nobody;
    std::string out;
    std::string err;
  } cases[] = {
      {"DOVRANEL_DIR wins, unchanged even if relative",
       {"DOVRANEL_DIR=rel/dir", "HOME=" + home},
       true,
       false,
       false,
       "rel/dir\n",
       ""},
      {"empty DOVRANEL_DIR counts as unset",
       {"DOVRANEL_DIR=", "HOME=" + home},
       true,
       false,
       false,
       bin_dir + "\n",
       ""},
      {"DOVRANEL_DIR not UTF-8 counts as unset",
       {"DOVRANEL_DIR=\xff", "HOME=" + home},
       false,
       false,
       false,
       home + "/.dovranel\n",
       ""},
      {"Config.toml beside the executable",
       {"HOME=" + home},
       true,
       false,
       false,
       bin_dir + "\n",
       ""},
      {"a directory named Config.toml counts",
       {"HOME=" + home},
       true,
       true,
       false,
       bin_dir + "\n",
       ""},
      {"home directory", {"HOME=" + home}, false, false, false, home + "/.dovranel\n", ""},
      {"no home directory",
       {},
       false,
       false,
       true,
       ".dovranel\n",
       "Could not get home directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Switching to another user needs root. Without it this case is reported as a failure, not
    // silently skipped, and the loop goes on with the rest.
    if (c.nobody && geteuid() != 0) {
      ADD_FAILURE() << "the no-home case needs root to switch to a user without a home";
      continue;
    }
    // Removes what the previous case left, be it a file or a directory, and does nothing if there
    // is none. Otherwise the home directory cases would find an old Config.toml and expect the
    // wrong path.
    std::filesystem::remove_all(bin / "Config.toml");
    if (c.config_beside) {
      if (c.config_is_dir) {
        std::filesystem::create_directory(bin / "Config.toml");
      } else {
        // An empty file will do, because its presence alone decides the lookup, even though such a
        // file could not be parsed as a configuration.
        write_text(bin / "Config.toml", "");
      }
    }
    ProbeRun r = run_probe(exe, c.env, c.nobody, tmp.path());
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
}  // namespace dovranel::config
