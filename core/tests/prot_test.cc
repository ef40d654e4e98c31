/*
 * Pins down how protocol values look on the wire, in JSON and in logs. Encoding tests build tables
 * of golden rows, each pairing a value with hand-written hex, and check both directions: the
 * encoder must produce those bytes and the decoder must turn the same bytes back into an equal
 * value. Error tests feed malformed bytes or JSON and compare the message text. Display tests
 * compare the formatted strings and check that tokens are masked. The constants and small builder
 * functions near each section are shared by its tables, so changing one of them means changing the
 * hex or text written out beside it.
 */
#include "protocol/prot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>

#include "testutil.h"

namespace dovranel::prot {
namespace {

using testutil::hex_bytes;

// The sixteen bytes are all different, so a decoder that swapped or reversed any of them would
// give another value. The parse result is dereferenced during static initialisation, so the
// literal has to be a valid UUID.
const Uuid kUuid = *Uuid::parse("00112233-4455-6677-8899-aabbccddeeff");
constexpr std::string_view kUuidText = "00112233-4455-6677-8899-aabbccddeeff";
// The error text of a failed result, or "<ok>". (Used in place of EXPECT_ERR, whose parameter
// name `text` collides with the `.text()` call inside the macro.)
template <class T>
std::string error_of(const Result<T>& r) {
  // A success gives "<ok>", which matches none of the expected messages, so a decode that wrongly
  // succeeds shows up as an ordinary text mismatch and error() is not called on a good result.
  return r.ok() ? std::string("<ok>") : r.error().text();
}

// Both the binary and the JSON tests expect this one text: whatever was wrong with the input, the
// failure is reported as no variant having matched.
constexpr std::string_view kNoSot = "data did not match any variant of untagged enum SourceOfTruth";

// ---- SourceOfTruth -----------------------------------------------------------------------

TEST(SourceOfTruth, BinaryFormsAreUntagged) {
  // There is no variant index in front of either form. Their first four bytes tell them apart:
  // 00000000 is the server, while a machine starts with 10000000, the low half of the
  // little-endian 64-bit length 16.
  EXPECT_EQ(encode(SourceOfTruth::server()), hex_bytes("00000000"));
  EXPECT_EQ(encode(SourceOfTruth::machine(kUuid)),
            hex_bytes("1000000000000000 00112233445566778899aabbccddeeff"));
  // Both forms go through the decoder, since an untagged encoding could be written correctly and
  // still be read back as the other variant.
  for (const auto& s : {SourceOfTruth::server(), SourceOfTruth::machine(kUuid)}) {
    auto back = decode<SourceOfTruth>(encode(s));
    ASSERT_OK(back);
    EXPECT_EQ(*back, s);
  }
}

// Two kinds of failure are kept apart. Four bytes of 01000000, or a complete length other than 16
// such as 0f (15), match no variant. Input that stops too early, with three bytes in all or with
// two of the sixteen UUID bytes, gives the I/O error instead.
TEST(SourceOfTruth, BinaryErrorPaths) {
  struct Case {
    const char* hex;
    std::string_view error;
  } cases[] = {
      {"01000000", kNoSot},
      {"1000000001000000", kNoSot},  // a length of 2^32 + 16 is no UUID
      {"0f00000000000000", kNoSot},
      {"000000", "io error: failed to fill whole buffer"},
      {"1000000000000000 0011", "io error: failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(error_of(decode<SourceOfTruth>(hex_bytes(c.hex))), c.error);
  }
}

// The text form and the JSON string carry the same words, "server" or the lower-case UUID. Parsing
// is exact about "server": a capital letter or a leading space makes it neither the word nor a
// UUID.
TEST(SourceOfTruth, TextAndJsonForms) {
  EXPECT_EQ(SourceOfTruth::server().to_string(), "server");
  EXPECT_EQ(fmt::format("{}", SourceOfTruth::machine(kUuid)), kUuidText);
  EXPECT_EQ(nlohmann::json(SourceOfTruth::server()).dump(), "\"server\"");
  EXPECT_EQ(nlohmann::json(SourceOfTruth::machine(kUuid)).dump(),
            "\"" + std::string(kUuidText) + "\"");

  struct Case {
    const char* json;
    // An empty optional means the JSON must be refused, and the loop then expects the shared error
    // text.
    std::optional<SourceOfTruth> expected;
  } cases[] = {
      {R"("server")", SourceOfTruth::server()},
      {R"("00112233-4455-6677-8899-aabbccddeeff")", SourceOfTruth::machine(kUuid)},
      // Capitals are a UUID; written back in lower case.
      {R"("00112233-4455-6677-8899-AABBCCDDEEFF")", SourceOfTruth::machine(kUuid)},
      {R"("Server")", std::nullopt},
      {R"(" server")", std::nullopt},
      {R"("")", std::nullopt},
      {R"("00112233-4455-6677-8899-aabbccddeef")", std::nullopt},
      {R"(0)", std::nullopt},
      {R"(null)", std::nullopt},
      {R"({"server":null})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = SourceOfTruth::from_json(nlohmann::json::parse(c.json));
    if (c.expected) {
      ASSERT_OK(r);
      EXPECT_EQ(*r, *c.expected);
      // Writing the value back gives the canonical text, so the row with capital letters comes out
      // in lower case.
      EXPECT_EQ(nlohmann::json(*r), nlohmann::json(c.expected->to_string()));
    } else {
      EXPECT_EQ(error_of(r), kNoSot);
      // The same refusal has to reach callers who use the library's get(), where it arrives as an
      // exception from the library's own hierarchy instead of a Result.
      EXPECT_THROW(nlohmann::json::parse(c.json).get<SourceOfTruth>(), nlohmann::json::exception);
    }
  }
}

// ---- Encodings -----------------------------------------------------------------------------

const Uuid kOther = *Uuid::parse("ffeeddcc-bbaa-9988-7766-554433221100");
// A UUID on the wire is an 8-byte little-endian length, 16 or 0x10, followed by its bytes in text
// order: 24 bytes in all.
const std::string kUuidHex = "1000000000000000 00112233445566778899aabbccddeeff";
const std::string kOtherHex = "1000000000000000 ffeeddccbbaa99887766554433221100";

// On the wire this is 00000000 for the v4 variant, c0a80102 for the four octets, then the port in
// little-endian order: 8080 is 0x1f90, so 901f.
const SocketAddr kV4 = SocketAddr::v4({192, 168, 1, 2}, 8080);
// The v6 variant has index 01000000, then sixteen address bytes and the port: 443 is 0x01bb,
// written bb01.
const SocketAddr kV6 = SocketAddr::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 443);
// The first field is left absent here; the "BrokeredSuccess alt" row covers the case where it is
// present.
const HolePunchResponse kPeer{std::nullopt, SocketAddr::v4({127, 0, 0, 1}, 80), kOther};
const std::string kPeerHex = "00 00000000 7f000001 5000" + kOtherHex;

// One row of an encoding table: the value's name, its bytes, and a check that decoding the
// bytes gives the value back.
struct Golden {
  std::string name;
  // The expected bytes, from the hand-written hex.
  Bytes bytes;
  // What the encoder really produced, computed when the row is built.
  Bytes encoded;
  // Hiding the message type behind a function lets rows for different types share one array.
  std::function<bool(ByteView)> round_trips;
};

// Builds a row from a value and its expected hex. The lambda keeps its own copy of the value
// because callers pass temporaries that are gone by the time the loop runs the check.
template <class T>
Golden golden(std::string name, const T& value, const std::string& hex) {
  return Golden{std::move(name), hex_bytes(hex), encode(value), [value](ByteView b) {
                  auto back = decode<T>(b);
                  // Besides equality, the size computed without encoding must match the real byte
                  // count.
                  return back.ok() && *back == value && encoded_size(value) == b.size();
                }};
}

// Each message starts with a 4-byte little-endian variant index, and its fields follow without
// padding. Text is an 8-byte length and then its bytes, so "tk" becomes 0200000000000000 746b. The
// indexes follow the order of the variant's alternatives, so reordering those breaks the rows.
TEST(ProtEncoding, RelayAndControlMessagesHaveTheirBytes) {
  // Its length, 36, is 0x24, which is where the 2400000000000000 in the greeting row comes from.
  const std::string secret = "0123456789abcdef0123456789abcdef0123";  // 36 bytes
  const Golden rows[] = {
      golden("PrimaryConnection", ConnectionRequest(PrimaryConnection{}), "00000000"),
      golden("SecondaryConnection", ConnectionRequest(SecondaryConnection{}), "01000000"),
      // Without a public address the request ends with the single byte 00.
      golden("RequestBrokeredConnection",
             ConnectionRequest(RequestBrokeredConnection{kUuid, "u", "tk", {}}),
             "02000000" + kUuidHex + "0100000000000000 75 0200000000000000 746b 00"),
      golden("RequestBrokeredConnection v4",
             ConnectionRequest(RequestBrokeredConnection{kUuid, "", "", {kV4}}),
             "02000000" + kUuidHex + "0000000000000000 0000000000000000 01 00000000 c0a80102 901f"),
      golden("CompleteBrokeredConnection v6",
             ConnectionRequest(CompleteBrokeredConnection{kUuid, {kV6}}),
             "03000000" + kUuidHex + "01 01000000 00000000000000000000000000000001 bb01"),
      golden("AdvertiseBrokeredConnection",
             ConnectionRequest(AdvertiseBrokeredConnection{kUuid, "u", "t"}),
             "04000000" + kUuidHex + "0100000000000000 75 0100000000000000 74"),
      golden("RequestPairing", ConnectionRequest(RequestPairing{"a", "b", "c", "{}"}),
             "05000000 0100000000000000 61 0100000000000000 62 0100000000000000 63"
             "0200000000000000 7b7d"),
      golden("BrokeredFailure", BrokeredReply(BrokeredFailure{}), "00000000"),
      golden("BrokeredSuccess", BrokeredReply(BrokeredSuccess{kPeer}), "01000000" + kPeerHex),
      golden("BrokeredSuccess alt", BrokeredReply(BrokeredSuccess{{kV4, kV6, kUuid}}),
             "01000000 01 00000000 c0a80102 901f 01000000 00000000000000000000000000000001 bb01" +
                 kUuidHex),
      golden("AdvertiserKeepAlive", AdvertiserMessage(AdvertiserKeepAlive{}), "00000000"),
      golden("NewClient", AdvertiserMessage(NewClient{kUuid, kPeer}),
             "01000000" + kUuidHex + kPeerHex),
      golden("KeepAlive", PairingMessage(KeepAlive{}), "00000000"),
      golden("InformCandidate", PairingMessage(InformCandidate{"h", "j"}),
             "01000000 0100000000000000 68 0100000000000000 6a"),
      golden("AcceptCandidate", PairingMessage(AcceptCandidate{"h"}),
             "02000000 0100000000000000 68"),
      golden("InformAccepted", PairingMessage(InformAccepted{""}), "03000000 0000000000000000"),
      golden("InformWaiting", PairingMessage(InformWaiting{}), "04000000"),
      golden("Daemon Heartbeat", DaemonMessage::heartbeat(), "00000000"),
      golden("Daemon Greeting", DaemonMessage{DaemonMessage::Greeting{secret, Intent::Probe}},
             "01000000 2400000000000000" + testutil::to_hex(secret) + "01000000"),
      golden("Daemon LogMessage",
             DaemonMessage{DaemonMessage::LogMessage{std::make_shared<const std::string>("ab")}},
             "02000000 0200000000000000 6162"),
      golden("Daemon AckGreeting", DaemonMessage{DaemonMessage::AckGreeting{}}, "03000000"),
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Comparing hex strings instead of raw bytes makes a failure readable in the test output.
    EXPECT_EQ(testutil::to_hex(row.encoded), testutil::to_hex(row.bytes));
    // The expected bytes are decoded, not the encoder's output, so a mistake made alike in encoder
    // and decoder cannot cancel itself out.
    EXPECT_TRUE(row.round_trips(row.bytes));
  }
  // A greeting with a 36-character secret is 52 bytes.
  EXPECT_EQ(encode(DaemonMessage{DaemonMessage::Greeting{secret, Intent::Probe}}).size(), 52u);
}

// Reduces decoding to its error text. Each instance has the same signature whatever T is, which
// lets the table below hold decoders for several types.
template <class T>
std::string decode_error(ByteView b) {
  return error_of(decode<T>(b));
}

// Each index row but one uses the first value past the end, so adding an alternative changes both
// its hex and its message; ffffffff shows that the index is read as unsigned. A HolePunchResponse
// cut short is reported by the number of complete fields, not as an I/O error: an absent optional
// followed by half an address counts as length 1. Other records cut short give the I/O error.
TEST(ProtEncoding, DecodingErrorPaths) {
  struct Case {
    const char* what;
    std::function<std::string(ByteView)> decode;
    std::string hex;
    std::string error;
  } cases[] = {
      {"ConnectionRequest index", decode_error<ConnectionRequest>, "06000000",
       "invalid value: 6, expected variant index 0 <= i < 6"},
      {"BrokeredReply index", decode_error<BrokeredReply>, "02000000",
       "invalid value: 2, expected variant index 0 <= i < 2"},
      {"AdvertiserMessage index", decode_error<AdvertiserMessage>, "ffffffff",
       "invalid value: 4294967295, expected variant index 0 <= i < 2"},
      {"PairingMessage index", decode_error<PairingMessage>, "05000000",
       "invalid value: 5, expected variant index 0 <= i < 5"},
      {"DaemonMessage index", decode_error<DaemonMessage>, "04000000",
       "invalid value: 4, expected variant index 0 <= i < 4"},
      {"Intent index", decode_error<DaemonMessage>, "01000000 0000000000000000 03000000",
       "invalid value: 3, expected variant index 0 <= i < 3"},
      {"socket address kind", decode_error<HolePunchRequest>, "01 02000000",
       "invalid value: 2, expected variant index 0 <= i < 2"},
      {"optional tag", decode_error<HolePunchRequest>, "02", "tag for enum is not valid, found 2"},
      {"empty input", decode_error<ConnectionRequest>, "", "io error: failed to fill whole buffer"},
      {"text cut short", decode_error<PairingMessage>, "02000000 0500000000000000 6162",
       "io error: failed to fill whole buffer"},
      // A length of 2^60 fails when the input runs out, without reserving anything.
      {"huge text", decode_error<PairingMessage>, "02000000 0000000000000010",
       "io error: failed to fill whole buffer"},
      {"hole punch response empty", decode_error<BrokeredReply>, "01000000",
       "invalid length 0, expected struct HolePunchResponse with 3 elements"},
      {"hole punch response after alt", decode_error<BrokeredReply>, "01000000 00 00000000 7f00",
       "invalid length 1, expected struct HolePunchResponse with 3 elements"},
      {"hole punch response without id", decode_error<AdvertiserMessage>,
       "01000000" + kUuidHex + "00 00000000 7f000001 5000 10000000",
       "invalid length 2, expected struct HolePunchResponse with 3 elements"},
      {"hole punch id length", decode_error<BrokeredReply>,
       "01000000 00 00000000 7f000001 5000 0f00000000000000 00112233445566778899aabbccddee",
       "invalid bytes length: expected 16, found 15"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.decode(hex_bytes(c.hex)), c.error);
  }
}

TEST(ProtEncoding, HolePunchResponseLeavesTheFollowingBytes) {
  // The record is read through its own reader; the outer reader must resume right after it.
  using Pair = std::pair<HolePunchResponse, uint8_t>;
  // The extra byte 2a belongs to the pair's second member. If the record's reader took one byte
  // too many or too few, that member would be wrong or the decode would fail.
  auto back = decode<Pair>(hex_bytes(kPeerHex + "2a"));
  ASSERT_OK(back);
  EXPECT_EQ(back->first, kPeer);
  EXPECT_EQ(back->second, 0x2a);
}

// ---- Display and debug forms -------------------------------------------------------------

TEST(ProtDisplay, SocketAddresses) {
  EXPECT_EQ(kV4.to_string(), "192.168.1.2:8080");
  EXPECT_EQ(kV6.to_string(), "[::1]:443");
  // Bytes 4 to 13 are zero and collapse to "::", and the leading zero of 0db8 is dropped. The
  // brackets keep the port apart from the address's own colons.
  EXPECT_EQ(SocketAddr::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xab, 0xcd}, 1)
                .to_string(),
            "[2001:db8::abcd]:1");
  EXPECT_EQ(fmt::format("{}", HolePunchRequest{}), "HolePunchRequest { peer_public_addr: None }");
}

TEST(ProtDisplay, RelayMessagesShowTheirStructure) {
  EXPECT_EQ(fmt::format("{}", ConnectionRequest(PrimaryConnection{})), "PrimaryConnection");
  // The name appears twice because the variant's name wraps the struct's own debug form. The token
  // is replaced by three stars, while the user id stays readable.
  EXPECT_EQ(
      fmt::format("{}", ConnectionRequest(RequestBrokeredConnection{kUuid, "me", "tok", {kV4}})),
      "RequestBrokeredConnection(RequestBrokeredConnection { target_id: " + std::string(kUuidText) +
          ", user_id: \"me\", auth_token: ***, hole_punch_request: HolePunchRequest { "
          "peer_public_addr: Some(192.168.1.2:8080) } })");
  // Text fields are quoted and escaped, so a newline in them cannot split a log line. The expected
  // string is a raw literal: its \" and \n are each two characters.
  EXPECT_EQ(fmt::format("{}", PairingMessage(InformCandidate{"h\"x", "{}\n"})),
            R"(InformCandidate { hostname: "h\"x", pair_info_json: "{}\n" })");
  EXPECT_EQ(fmt::format("{}", BrokeredReply(BrokeredFailure{})), "BrokeredFailure");
}

TEST(ProtDisplay, SecretsAreNeverShown) {
  // Long and distinctive, so that finding it in the output can only mean that the secret itself
  // was printed.
  const std::string token = "tok-8f3a-SECRET";
  struct Case {
    const char* what;
    std::string display;
    std::string debug;
  } cases[] = {
      {"RequestBrokeredConnection",
       fmt::format("{}", ConnectionRequest(RequestBrokeredConnection{kUuid, "u", token, {}})),
       debug_string(ConnectionRequest(RequestBrokeredConnection{kUuid, "u", token, {}}))},
      {"AdvertiseBrokeredConnection",
       fmt::format("{}", ConnectionRequest(AdvertiseBrokeredConnection{kUuid, "u", token})),
       debug_string(ConnectionRequest(AdvertiseBrokeredConnection{kUuid, "u", token}))},
      {"RequestPairing",
       fmt::format("{}", ConnectionRequest(RequestPairing{"u", token, "h", "{}"})),
       debug_string(ConnectionRequest(RequestPairing{"u", token, "h", "{}"}))},
      {"Greeting", fmt::format("{}", DaemonMessage{DaemonMessage::Greeting{token, Intent::Tail}}),
       debug_string(DaemonMessage{DaemonMessage::Greeting{token, Intent::Tail}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& shown : {c.display, c.debug}) {
      EXPECT_EQ(shown.find(token), std::string::npos) << shown;
    }
    // The mask is required only of the debug form: the display form of a greeting leaves the
    // secret out altogether and shows just the intent.
    EXPECT_NE(c.debug.find("***"), std::string::npos) << c.debug;
  }
  EXPECT_EQ(fmt::format("{}", DaemonMessage{DaemonMessage::Greeting{token, Intent::Tail}}),
            "Greeting(Tail)");
}

// A log line is coloured by the level in its second bracket. The dim run covers the time and the
// space after it. [WARN] and [INFO] get one extra space so that their text lines up with that of
// the seven-character [ERROR] and [DEBUG]. A debug level stays uncoloured, and a line without
// brackets passes through unchanged.
TEST(ProtDisplay, DaemonMessages) {
  auto line = [](const char* text) {
    return DaemonMessage{DaemonMessage::LogMessage{std::make_shared<const std::string>(text)}};
  };
  // Dim is SGR 2; bright red, yellow and blue are SGR 91, 93 and 94; each styled run ends with
  // a reset (SGR 0).
  struct Case {
    DaemonMessage message;
    std::string shown;
  } cases[] = {
      {line("[10:00:00.000] [WARN] disk low"),
       "\x1b[2m[10:00:00.000] \x1b[0m\x1b[93m[WARN]\x1b[0m  disk low"},
      {line("[10:00:00.000] [ERROR] broken"),
       "\x1b[2m[10:00:00.000] \x1b[0m\x1b[91m[ERROR]\x1b[0m broken"},
      {line("[10:00:00.000] [INFO] hi"), "\x1b[2m[10:00:00.000] \x1b[0m\x1b[94m[INFO]\x1b[0m  hi"},
      {line("[10:00:00.000] [DEBUG] x"), "\x1b[2m[10:00:00.000] \x1b[0m[DEBUG] x"},
      {line("no bracket here"), "no bracket here"},
      {DaemonMessage::heartbeat(), "Heartbeat"},
      {DaemonMessage{DaemonMessage::AckGreeting{}}, "AckGreeting"},
      {DaemonMessage{DaemonMessage::Greeting{"s", Intent::Stop}}, "Greeting(Stop)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fmt::format("{}", c.message), c.shown);
  }
  // The debug form quotes and escapes the text like any other string.
  EXPECT_EQ(debug_string(line("a\"b")), R"(LogMessage("a\"b"))");
}

// ---- PairInfo ------------------------------------------------------------------------------

TEST(PairInfo, SerializesCompactly) {
  // The whole string is compared, so the order of the members and the absence of spaces are fixed
  // too. An empty exclude list is written as [] and not left out, since reading requires the
  // member.
  EXPECT_EQ(*(PairInfo{SourceOfTruth::server(), "default", {}}).serialize(),
            R"({"source_of_truth":"server","folder":"default","exclude":[]})");
  EXPECT_EQ(*(PairInfo{SourceOfTruth::machine(kUuid), "f\"é", {"a/b", "c"}}).serialize(),
            R"({"source_of_truth":"00112233-4455-6677-8899-aabbccddeeff","folder":"f\"é",)"
            R"("exclude":["a/b","c"]})");
  // Text that is not UTF-8 is refused rather than replaced: the other machine would adopt
  // another folder name than the one configured here.
  EXPECT_EQ(error_of((PairInfo{SourceOfTruth::server(), "ph\xc3otos", {}}).serialize()),
            "folder contains invalid UTF-8 characters");
  // One bad entry refuses the whole value, and the message names the field, not the entry.
  EXPECT_EQ(error_of((PairInfo{SourceOfTruth::server(), "a", {"ok", "\xff"}}).serialize()),
            "exclude contains invalid UTF-8 characters");
}

// Two shapes are accepted: an object with its members in any order, or an array of exactly three
// values in the order source of truth, folder, exclude. Known members must appear once each, while
// unknown ones are ignored.
TEST(PairInfo, Deserializes) {
  const PairInfo a{SourceOfTruth::server(), "a", {}};
  struct Case {
    const char* json;
    // Empty when the text must be refused; error then holds the start of the message.
    std::optional<PairInfo> expected;
    std::string error;  // checked as a prefix
  } cases[] = {
      {R"({"folder":"a","exclude":[],"source_of_truth":"server","extra":1})", a, ""},
      // Unknown members may repeat and may hold anything, known names included.
      {R"({"x":1,"x":{"folder":2},"folder":"a","exclude":[],"source_of_truth":"server"})", a, ""},
      {R"(["server","a",[]])", a, ""},
      {R"( ["00112233-4455-6677-8899-aabbccddeeff","a",["p"]] )",
       PairInfo{SourceOfTruth::machine(kUuid), "a", {"p"}}, ""},
      {R"({"folder":"a","source_of_truth":"server"})", std::nullopt, "missing field `exclude`"},
      {R"({"folder":"a","folder":"b","exclude":[],"source_of_truth":"server"})", std::nullopt,
       "duplicate field `folder`"},
      {R"(["server","a"])", std::nullopt,
       "invalid length 2, expected struct PairInfo with 3 elements"},
      {R"(["server","a",[],1])", std::nullopt,
       "invalid length 4, expected struct PairInfo with 3 elements"},
      {R"("server")", std::nullopt, "invalid type: string \"server\", expected struct PairInfo"},
      {R"(7)", std::nullopt, "invalid type: integer `7`, expected struct PairInfo"},
      {R"({"folder":1,"exclude":[],"source_of_truth":"server"})", std::nullopt,
       "invalid type: integer `1`, expected a string"},
      {R"({"folder":"a","exclude":[null],"source_of_truth":"server"})", std::nullopt,
       "invalid type: null, expected a string"},
      {R"({"folder":"a","exclude":"x","source_of_truth":"server"})", std::nullopt,
       "invalid type: string \"x\", expected a sequence"},
      {R"({"folder":"a","exclude":[],"source_of_truth":"Server"})", std::nullopt,
       std::string(kNoSot)},
      // The parser's own text, without the library's bracketed id.
      {R"({"folder":"a",)", std::nullopt, "parse error at line 1, column 15"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = PairInfo::deserialize(c.json);
    if (c.expected) {
      ASSERT_OK(r);
      EXPECT_EQ(*r, *c.expected);
    } else {
      // Stops the test here on an unexpected success, because the next line reads the error.
      ASSERT_FALSE(r.ok());
      // Only the beginning is compared, as the rest of a parse error is the JSON library's own
      // wording.
      EXPECT_EQ(r.error().text().substr(0, c.error.size()), c.error) << r.error().text();
    }
  }
  // A peer's offer arrives inside a frame of at most 100000 bytes; the deepest nesting that fits
  // must fail without exhausting the stack.
  const std::string deep = "{\"x\":" + std::string(49990, '[') + std::string(49990, ']') + "}";
  // The nested text is 5 + 2 × 49990 + 1 = 99986 bytes, just under the frame limit. The nesting
  // sits in an unknown member, so getting the missing-field error shows that the parser went
  // through all of it and skipped it.
  EXPECT_EQ(error_of(PairInfo::deserialize(deep)), "missing field `source_of_truth`");
  // A mix of what JSON has to escape (backslash, quote, newline, a control character) with a
  // non-ASCII letter, an empty entry and an entry with a space.
  const PairInfo odd{SourceOfTruth::machine(kOther), "\\\"\n\x01 é", {"", "x y"}};
  auto back = PairInfo::deserialize(*odd.serialize());
  ASSERT_OK(back);
  EXPECT_EQ(*back, odd);
}

// ---- Data-connection messages ----------------------------------------------------------------

Id id_of(uint8_t first) {
  std::array<uint8_t, 16> b{};
  // Gives sixteen consecutive bytes: id_of(0x10) is 10 11 up to 1f. Ids starting at 0x10, 0x20 and
  // 0x30 share no byte, so two swapped fields would show in the hex.
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(first + i);
  return Id(b);
}
// An Id is written as its bare sixteen bytes, without the length that a UUID carries.
std::string id_hex(uint8_t first) { return testutil::to_hex(id_of(first).bytes()); }

ClientHello hello(std::string token) {
  ClientHello h;
  // The two flags differ, so the bytes 01 00 also fix their order.
  h.greeting.mode = RwMode{true, false};
  h.greeting.namespace_ = std::make_shared<const Namespace>(Namespace{"u1", "docs"});
  h.greeting.auth_token = std::move(token);
  // Takes twelve bytes on the wire: 17 as an 8-byte 11 and 31 as a 4-byte 1f, both little-endian.
  h.start_offset = LogOffset{17, 31};
  return h;
}

// The timestamp is left at its default, which encodes as 1970-01-01T00:00:00Z. The two UUIDs
// differ so that they cannot be mixed up unnoticed.
Event event() {
  Event e;
  e.uuid = kUuid;
  e.data.value = Write{id_of(0x10), id_of(0x20), id_of(0x30)};
  e.source = kOther;
  return e;
}

ChangelistAndRange changelist() {
  ChangelistAndRange c;
  c.changelist.entries[id_of(0x10)] = ChangelistEntry{id_of(0x20), id_of(0x30)};
  c.start = LogOffset{0, 0};
  c.end = LogOffset{2, 0x1f};
  return c;
}

// Blob messages carry two indexes, the outer 02000000 and then their own. In the ProvideBlob row
// 65536 is 0x10000, written 0000010000000000, followed by the length 3, the bytes of "abc" and the
// last number, 5.
TEST(ProtocolMessage, EncodesEveryVariant) {
  const Golden rows[] = {
      // The timestamp travels as its RFC 3339 text; the event is 128 bytes.
      golden("Event", ProtocolMessage(event()),
             "00000000 1400000000000000" + testutil::to_hex(std::string("1970-01-01T00:00:00Z")) +
                 kUuidHex + "00000000" + id_hex(0x10) + id_hex(0x20) + id_hex(0x30) + kOtherHex),
      golden("Ack", ProtocolMessage(ProtocolMessage::Ack{kUuid}), "01000000" + kUuidHex),
      golden("RequestBlob", ProtocolMessage(BlobMessage(RequestBlob{id_of(1), Priority::High})),
             "02000000 00000000" + id_hex(1) + "01000000"),
      golden("ProvideBlob",
             ProtocolMessage(BlobMessage(
                 ProvideBlob{id_of(1), BlobPart{65536, SharedBytes(Bytes{'a', 'b', 'c'}), 5}})),
             "02000000 01000000" + id_hex(1) +
                 "0000010000000000 0300000000000000 616263 0500000000000000"),
      golden("IHaveBlob", ProtocolMessage(BlobMessage(IHaveBlob{id_of(2)})),
             "02000000 02000000" + id_hex(2)),
      golden("DoYouHaveBlob", ProtocolMessage(BlobMessage(DoYouHaveBlob{id_of(3)})),
             "02000000 03000000" + id_hex(3)),
      golden("NoIDoNotHaveBlob", ProtocolMessage(BlobMessage(NoIDoNotHaveBlob{id_of(4)})),
             "02000000 04000000" + id_hex(4)),
      golden("ClientHello", ProtocolMessage(hello("t")),
             "03000000 01 00 0200000000000000 7531 0400000000000000 646f6373"
             "0100000000000000 74 1100000000000000 1f000000"),
      golden("NoOp", ProtocolMessage(ProtocolMessage::NoOp{{1, 2}}),
             "04000000 0200000000000000 0102"),
      golden("Heartbeat", ProtocolMessage::heartbeat(), "05000000"),
      golden("Changelist", ProtocolMessage(changelist()),
             "06000000 0100000000000000" + id_hex(0x10) + id_hex(0x20) + id_hex(0x30) +
                 "0000000000000000 00000000 0200000000000000 1f000000"),
      golden("UserNotify", ProtocolMessage(UserNotify{"T", "M", UserNotifyAction::DoNothing}),
             "07000000 0100000000000000 54 0100000000000000 4d 00000000"),
      golden("LogMessage", ProtocolMessage(ProtocolMessage::LogMessage{LogLevel::Warn, "hi"}),
             "08000000 03000000 0200000000000000 6869"),
      golden("AckChangelist", ProtocolMessage(ProtocolMessage::AckChangelist{}), "09000000"),
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(testutil::to_hex(row.encoded), testutil::to_hex(row.bytes));
    EXPECT_TRUE(row.round_trips(row.bytes));
  }
  // The 128 bytes are 8 + 20 for the timestamp text, 24 for the uuid, 4 for the inner variant
  // index, 48 for three ids and 24 for the source. The 4 in front is the message's own index.
  EXPECT_EQ(encode(ProtocolMessage(event())).size(), 4u + 128u);
  // 4 + 2 + 3 × 8 + 12 bytes.
  EXPECT_EQ(encode(ProtocolMessage(ClientHello{})).size(), 42u);
}

// Checks nested indexes as well as the outer one. UserNotifyAction has a single value, so 1 is
// already out of range. A flag must be exactly 0 or 1; the byte 02 is refused, not taken as true.
TEST(ProtocolMessage, DecodingErrorPaths) {
  struct Case {
    const char* what;
    std::string hex;
    std::string error;
  } cases[] = {
      {"message index", "0a000000", "invalid value: 10, expected variant index 0 <= i < 10"},
      {"blob message index", "02000000 05000000",
       "invalid value: 5, expected variant index 0 <= i < 5"},
      {"priority", "02000000 00000000" + id_hex(0) + "02000000",
       "invalid value: 2, expected variant index 0 <= i < 2"},
      {"log level", "08000000 05000000 0000000000000000",
       "invalid value: 5, expected variant index 0 <= i < 5"},
      {"user notify action", "07000000 0000000000000000 0000000000000000 01000000",
       "invalid value: 1, expected variant index 0 <= i < 1"},
      {"bool", "03000000 02", "invalid u8 while decoding bool, expected 0 or 1, found 2"},
      {"id cut short", "02000000 02000000 0011", "io error: failed to fill whole buffer"},
      // Declared counts of 2^60 fail as soon as the input runs out.
      {"huge NoOp", "04000000 0000000000000010", "io error: failed to fill whole buffer"},
      {"huge changelist", "06000000 0000000000000010" + id_hex(0),
       "io error: failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(decode_error<ProtocolMessage>(hex_bytes(c.hex)), c.error);
  }
  // Index 9 is the last valid one, the counterpart of the refused 0a in the table.
  auto last = decode<ProtocolMessage>(hex_bytes("09000000"));
  ASSERT_OK(last);
  EXPECT_TRUE(std::holds_alternative<ProtocolMessage::AckChangelist>(last->value));
  // Text must be UTF-8.
  std::string bad = decode_error<ProtocolMessage>(hex_bytes("03000000 00 00 0100000000000000 ff"));
  // Searching backwards from position 0 can match only at the start, so this is a prefix test;
  // what follows the prefix is left open. The byte ff never occurs in valid UTF-8.
  EXPECT_EQ(bad.rfind("string is not valid utf8: ", 0), 0u) << bad;
}

// Display forms are shortened for logs. ProvideBlob shows six hex digits of the id and the byte
// range, 65536 plus 100 bytes giving 65536..65636, while the other blob messages print the full
// id. A log offset prints as its index and eight hex digits, so 31 appears as 0000001f.
TEST(ProtocolMessage, Display) {
  // The twelve bytes not given are zero, as the long ids in the expected texts show.
  const Id id({0xab, 0xcd, 0xef, 0x01});
  struct Case {
    ProtocolMessage message;
    std::string shown;
  } cases[] = {
      {ProtocolMessage::heartbeat(), "\u2661"},
      {ProtocolMessage(ProtocolMessage::AckChangelist{}), "AckChangelist"},
      {ProtocolMessage(ProtocolMessage::Ack{kUuid}), "Ack(" + std::string(kUuidText) + ")"},
      {ProtocolMessage(ProtocolMessage::NoOp{{1, 2, 3}}), "NoOp(...)"},
      {ProtocolMessage(
           BlobMessage(ProvideBlob{id, BlobPart{65536, SharedBytes(Bytes(100, 7)), 200000}})),
       "ProvideBlob(abcdef, 65536..65636)"},
      {ProtocolMessage(BlobMessage(RequestBlob{id, Priority::High})),
       "RequestBlob { id: abcdef01000000000000000000000000, max_priority: High }"},
      {ProtocolMessage(BlobMessage(IHaveBlob{id})), "IHaveBlob(abcdef01000000000000000000000000)"},
      {ProtocolMessage(changelist()), "Changelist(0-00000000..2-0000001f)"},
      {ProtocolMessage(UserNotify{"Authentication failed", "bad token", {}}),
       "UserNotify(Authentication failed: bad token)"},
      {ProtocolMessage(ProtocolMessage::LogMessage{LogLevel::Warn, "careful"}),
       "LogMessage(Warn: careful)"},
      {ProtocolMessage(event()), "Event(" + fmt::format("{}", event()) + ")"},
      {ProtocolMessage(hello("tok")),
       "ClientHello(ClientHello { greeting: ClientGreeting { mode: " +
           debug_string(RwMode{true, false}) +
           ", namespace: " + debug_string(Namespace{"u1", "docs"}) +
           ", auth_token: *** }, start_offset: " + debug_string(LogOffset{17, 31}) + " })"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fmt::format("{}", c.message), c.shown);
  }
  EXPECT_EQ(debug_string(ProtocolMessage(ProtocolMessage::LogMessage{LogLevel::Error, "x"})),
            "LogMessage { level: Error, message: \"x\" }");
  // Display hides the payload of a NoOp as "...", and only the debug form lists its bytes.
  EXPECT_EQ(debug_string(ProtocolMessage(ProtocolMessage::NoOp{{1, 2}})), "NoOp([1, 2])");
}

TEST(ProtocolMessage, LoginTokenIsNeverShown) {
  const std::string token = "tok-8f3a-SECRET";
  const ProtocolMessage m(hello(token));
  // The greeting is formatted on its own as well as inside the hello and the message, since each
  // type has its own formatting and could leak the token by itself.
  for (const std::string& shown :
       {fmt::format("{}", m), debug_string(m), fmt::format("{}", hello(token)),
        debug_string(hello(token).greeting), fmt::format("{}", hello(token).greeting)}) {
    EXPECT_EQ(shown.find(token), std::string::npos) << shown;
    // The mask must be present too, so the check does not pass merely because the field is missing
    // from the output.
    EXPECT_NE(shown.find("auth_token: ***"), std::string::npos) << shown;
  }
}

TEST(ProtocolMessage, BlobMessageConvertsToSharedForm) {
  const BlobMessage b = DoYouHaveBlob{id_of(9)};
  // The conversion is implicit: callers hand over a plain BlobMessage and the message stores it
  // behind a shared pointer to const.
  ProtocolMessage m = b;
  const auto* shared = std::get_if<std::shared_ptr<const BlobMessage>>(&m.value);
  // The lookup gives null when another alternative is held, so this has to stop the test before
  // the pointer is followed.
  ASSERT_NE(shared, nullptr);
  // The first star follows the pointer into the variant, the second the shared pointer to the blob
  // message.
  EXPECT_EQ(**shared, b);
  // Sharing is only a matter of memory: the bytes are those of the message written inline, outer
  // index 2 and then inner index 3.
  EXPECT_EQ(encode(m), hex_bytes("02000000 03000000" + id_hex(9)));
}

}  // namespace
}  // namespace dovranel::prot
