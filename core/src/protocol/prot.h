// The wire vocabulary of dovranel: every message that travels between machines or between the
// command line and the daemon, with its binary record encoding (codec.h), its display and debug
// forms, and the plain handshake frames that carry the relay and pairing messages.
//
// What is here:
//  - `SourceOfTruth`, the folder's journal holder, with its binary and JSON forms;
//  - socket addresses and the hole-punching records exchanged with the relay;
//  - the opening `ConnectionRequest`, the relay's replies and the pairing dialogue, with
//    `PairInfo` and its JSON form;
//  - the data-connection messages (`ProtocolMessage`, `BlobMessage`, ...);
//  - `DaemonMessage`, the local control channel's message;
//  - the handshake frame limit and the frame checks; the asynchronous `write_message` and
//    `read_message` over a byte stream live in connection.h, to keep Asio out of this header.
// The encrypted message connection that seals `ProtocolMessage` and `DaemonMessage` lives
// elsewhere.
//
// Display forms are `fmt::formatter` specialisations; debug forms are `debug_string(x)`, and
// `operator<<` (test output) writes the debug form. Every form of a record that carries a login
// token or a secret shows "***" in its place, so that such records can be logged as they are.
//
// Thread rules: none; everything here is a plain value.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/codec.h"
#include "base/common.h"
#include "base/hash.h"
#include "base/jsonrec.h"
#include "shared.h"

namespace dovranel::prot {

// The text that stands in place of a login token or a secret in every display and debug form.
inline constexpr std::string_view kMask = "***";

// ---- Source of truth ---------------------------------------------------------------------

// The only value of the server form's literal ("server").
enum class ServerLiteral { Server };

// Where a folder's journal is held: the hosted service itself (the server form, text "server")
// or the machine with the given `unique_id` (the machine form, text the hyphenated lower-case
// UUID).
//
// Binary form (the input of the data connection's key derivation, so it never changes): the
// server form is the four bytes 00 00 00 00; the machine form is the UUID (u64 16, then the 16
// bytes). There is no tag around either.
struct SourceOfTruth {
  std::variant<ServerLiteral, Uuid> value;

  // The server form.
  static SourceOfTruth server() { return SourceOfTruth{}; }
  // The machine form for `unique_id`.
  static SourceOfTruth machine(const Uuid& unique_id) { return SourceOfTruth{unique_id}; }

  bool is_server() const { return value.index() == 0; }
  // The machine's id, or nothing for the server form.
  std::optional<Uuid> machine_id() const;

  // "server", or the hyphenated lower-case UUID.
  std::string to_string() const;
  // Reads the text form: exactly "server" (case-sensitive), else any UUID text `Uuid::parse`
  // accepts; anything else fails with "data did not match any variant of untagged enum
  // SourceOfTruth".
  static Result<SourceOfTruth> parse(std::string_view text);
  // Reads the JSON form: a JSON string read as `parse` does; a value of any other JSON type fails
  // with the same text.
  static Result<SourceOfTruth> from_json(const nlohmann::json& j);

  friend bool operator==(const SourceOfTruth&, const SourceOfTruth&) = default;
};

// The JSON form: a JSON string holding `to_string()`.
void to_json(nlohmann::json& j, const SourceOfTruth& s);
// nlohmann's reading hook; throws nlohmann::json::other_error with the text of
// `SourceOfTruth::from_json` when the value is not a source of truth. Prefer
// `SourceOfTruth::from_json`, which returns the error as a value.
void from_json(const nlohmann::json& j, SourceOfTruth& s);

// The record readers' form: a string read as `SourceOfTruth::parse` does; a value of any other
// kind fails with the same text.
jsonrec::Fault read(const jsonrec::Node& n, const jsonrec::Key& key, SourceOfTruth& out);

void encode_value(codec::Writer& w, const SourceOfTruth& s);
// Reads either binary form; anything else fails with "data did not match any variant of untagged
// enum SourceOfTruth".
void decode_value(codec::Reader& r, SourceOfTruth& s);

std::ostream& operator<<(std::ostream& os, const SourceOfTruth& s);

// ---- Small enumerations --------------------------------------------------------------------

// Each enumeration below is a tagged variant of unit variants on the wire: its u32 index. An
// index at or above the count fails with "invalid value: <i>, expected variant index 0 <= i <
// <count>".
namespace detail {
template <class E>
void encode_enum(codec::Writer& w, E e) {
  w.put_int<uint32_t>(static_cast<uint32_t>(e));
}
template <class E>
void decode_enum(codec::Reader& r, E& e, size_t count) {
  uint32_t i = codec::decode_variant_index(r, count);
  if (r.ok()) e = static_cast<E>(i);
}
}  // namespace detail

// ---- Socket addresses and hole-punching records ------------------------------------------

// An IPv4 or IPv6 socket address, as the relay and the hole-punching code exchange it.
// Encoded as a tagged variant: index 0, the 4 address bytes and the u16 port; or index 1, the
// 16 address bytes and the u16 port (no flow information, no scope). Address bytes are in
// network order.
struct SocketAddrV4 {
  std::array<uint8_t, 4> ip{};
  uint16_t port = 0;
  DOVRANEL_FIELDS(ip, port)
  friend bool operator==(const SocketAddrV4&, const SocketAddrV4&) = default;
};
struct SocketAddrV6 {
  std::array<uint8_t, 16> ip{};
  uint16_t port = 0;
  DOVRANEL_FIELDS(ip, port)
  friend bool operator==(const SocketAddrV6&, const SocketAddrV6&) = default;
};
struct SocketAddr {
  using V4 = SocketAddrV4;
  using V6 = SocketAddrV6;
  std::variant<V4, V6> addr;
  DOVRANEL_FIELDS(addr)

  static SocketAddr v4(std::array<uint8_t, 4> ip, uint16_t port) { return {V4{ip, port}}; }
  static SocketAddr v6(std::array<uint8_t, 16> ip, uint16_t port) { return {V6{ip, port}}; }
  uint16_t port() const;
  // "a.b.c.d:port", or "[v6 text]:port" with the address in its shortest standard text.
  std::string to_string() const;

  friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
};

// What this machine tells the relay about its hole-punching socket: its local address with the
// bound port, or nothing when that address is unknown (then the record is the single byte 00).
struct HolePunchRequest {
  std::optional<SocketAddr> peer_public_addr;
  DOVRANEL_FIELDS(peer_public_addr)
  friend bool operator==(const HolePunchRequest&, const HolePunchRequest&) = default;
};

// What the relay tells a machine about its peer: a second address to try, the first address to
// try, and the id both peers exchange on the punched stream.
struct HolePunchResponse {
  std::optional<SocketAddr> peer_alt_addr;
  SocketAddr peer_addr;
  Uuid punch_id;
  friend bool operator==(const HolePunchResponse&, const HolePunchResponse&) = default;
};

void encode_value(codec::Writer& w, const HolePunchResponse& h);
// Reads the three elements in order. Input that ends before all three are read fails with
// "invalid length <n>, expected struct HolePunchResponse with 3 elements", n being the number of
// elements read completely; any other fault keeps its own text.
void decode_value(codec::Reader& r, HolePunchResponse& h);

// ---- Relay and pairing messages --------------------------------------------------------------

// The first frame of every connection to a source of truth, the relay or an advertised machine.
struct PrimaryConnection {
  friend bool operator==(const PrimaryConnection&, const PrimaryConnection&) = default;
};
struct SecondaryConnection {
  friend bool operator==(const SecondaryConnection&, const SecondaryConnection&) = default;
};
// Asks the relay for a connection to the machine `target_id`.
struct RequestBrokeredConnection {
  Uuid target_id;
  std::string user_id;
  std::string auth_token;  // secret: masked in every display and debug form
  HolePunchRequest hole_punch_request;
  DOVRANEL_FIELDS(target_id, user_id, auth_token, hole_punch_request)
  friend bool operator==(const RequestBrokeredConnection&,
                         const RequestBrokeredConnection&) = default;
};
// Opens the relay leg of the match the relay announced in `NewClient`.
struct CompleteBrokeredConnection {
  Uuid matching_id;
  HolePunchRequest hole_punch_request;
  DOVRANEL_FIELDS(matching_id, hole_punch_request)
  friend bool operator==(const CompleteBrokeredConnection&,
                         const CompleteBrokeredConnection&) = default;
};
// Tells the relay that machine `unique_id` accepts brokered connections.
struct AdvertiseBrokeredConnection {
  Uuid unique_id;
  std::string user_id;
  std::string auth_token;  // secret: masked in every display and debug form
  DOVRANEL_FIELDS(unique_id, user_id, auth_token)
  friend bool operator==(const AdvertiseBrokeredConnection&,
                         const AdvertiseBrokeredConnection&) = default;
};
// Opens the pairing dialogue; `pair_info_json` is `PairInfo::serialize` of the offer.
struct RequestPairing {
  std::string user_id;
  std::string auth_token;  // secret: masked in every display and debug form
  std::string hostname;
  std::string pair_info_json;
  DOVRANEL_FIELDS(user_id, auth_token, hostname, pair_info_json)
  friend bool operator==(const RequestPairing&, const RequestPairing&) = default;
};

// Out-of-range indices fail with "... variant index 0 <= i < 6".
using ConnectionRequest =
    std::variant<PrimaryConnection, SecondaryConnection, RequestBrokeredConnection,
                 CompleteBrokeredConnection, AdvertiseBrokeredConnection, RequestPairing>;

// The relay's one answer to `RequestBrokeredConnection` ("... variant index 0 <= i < 2").
struct BrokeredFailure {
  friend bool operator==(const BrokeredFailure&, const BrokeredFailure&) = default;
};
struct BrokeredSuccess {
  HolePunchResponse peer_info;
  DOVRANEL_FIELDS(peer_info)
  friend bool operator==(const BrokeredSuccess&, const BrokeredSuccess&) = default;
};
using BrokeredReply = std::variant<BrokeredFailure, BrokeredSuccess>;

// What the relay sends on an advertising connection ("... variant index 0 <= i < 2").
struct AdvertiserKeepAlive {
  friend bool operator==(const AdvertiserKeepAlive&, const AdvertiserKeepAlive&) = default;
};
struct NewClient {
  Uuid matching_id;
  HolePunchResponse peer_info;
  DOVRANEL_FIELDS(matching_id, peer_info)
  friend bool operator==(const NewClient&, const NewClient&) = default;
};
using AdvertiserMessage = std::variant<AdvertiserKeepAlive, NewClient>;

// The pairing dialogue after `RequestPairing` ("... variant index 0 <= i < 5").
struct KeepAlive {
  friend bool operator==(const KeepAlive&, const KeepAlive&) = default;
};
struct InformCandidate {
  std::string hostname;
  std::string pair_info_json;
  DOVRANEL_FIELDS(hostname, pair_info_json)
  friend bool operator==(const InformCandidate&, const InformCandidate&) = default;
};
struct AcceptCandidate {
  std::string hostname;
  DOVRANEL_FIELDS(hostname)
  friend bool operator==(const AcceptCandidate&, const AcceptCandidate&) = default;
};
struct InformAccepted {
  std::string hostname;
  DOVRANEL_FIELDS(hostname)
  friend bool operator==(const InformAccepted&, const InformAccepted&) = default;
};
struct InformWaiting {
  friend bool operator==(const InformWaiting&, const InformWaiting&) = default;
};
using PairingMessage =
    std::variant<KeepAlive, InformCandidate, AcceptCandidate, InformAccepted, InformWaiting>;

// One machine's pairing offer, handed to the other machine as JSON inside the pairing messages.
struct PairInfo {
  SourceOfTruth source_of_truth;
  std::string folder;
  std::vector<std::string> exclude;

  // The compact JSON object {"source_of_truth":...,"folder":...,"exclude":[...]}, members in
  // this order, no whitespace. Fails with "folder contains invalid UTF-8 characters" or
  // "exclude contains invalid UTF-8 characters" for a text that is not UTF-8 (it would reach the
  // other machine as another name).
  Result<std::string> serialize() const;
  // Reads a JSON object (members in any order; unknown members skipped; each of the three
  // required exactly once) or a JSON array of exactly the three values in order. Fails with the
  // JSON reader's text for malformed JSON, or with "missing field `<name>`", "duplicate field
  // `<name>`", "invalid type: <found>, expected <wanted>" (wanted "struct PairInfo" for the
  // whole value), "invalid length <n>, expected struct PairInfo with 3 elements", or the
  // `SourceOfTruth` reading text.
  static Result<PairInfo> deserialize(std::string_view json);

  friend bool operator==(const PairInfo&, const PairInfo&) = default;
};

// ---- Data-connection messages --------------------------------------------------------------

// How urgently a blob is wanted ("... variant index 0 <= i < 2").
enum class Priority { Low, High };
inline void encode_value(codec::Writer& w, Priority p) { detail::encode_enum(w, p); }
inline void decode_value(codec::Reader& r, Priority& p) { detail::decode_enum(r, p, 2); }

// The level of a forwarded log message ("... variant index 0 <= i < 5").
enum class LogLevel { Trace, Debug, Info, Warn, Error };
inline void encode_value(codec::Writer& w, LogLevel l) { detail::encode_enum(w, l); }
inline void decode_value(codec::Reader& r, LogLevel& l) { detail::decode_enum(r, l, 5); }

// What the user is asked to do about a notice ("... variant index 0 <= i < 1").
enum class UserNotifyAction { DoNothing };
inline void encode_value(codec::Writer& w, UserNotifyAction a) { detail::encode_enum(w, a); }
inline void decode_value(codec::Reader& r, UserNotifyAction& a) { detail::decode_enum(r, a, 1); }

// "Low"/"High", "Trace" ... "Error", "DoNothing".
std::string_view priority_name(Priority p);
std::string_view log_level_name(LogLevel l);
std::string_view user_notify_action_name(UserNotifyAction a);

// The blob exchange ("... variant index 0 <= i < 5"); every variant names one blob.
struct RequestBlob {
  Id id;
  Priority max_priority = Priority::Low;
  DOVRANEL_FIELDS(id, max_priority)
  friend bool operator==(const RequestBlob&, const RequestBlob&) = default;
};
struct ProvideBlob {
  Id id;
  BlobPart part;
  DOVRANEL_FIELDS(id, part)
  friend bool operator==(const ProvideBlob&, const ProvideBlob&) = default;
};
struct IHaveBlob {
  Id id;
  DOVRANEL_FIELDS(id)
  friend bool operator==(const IHaveBlob&, const IHaveBlob&) = default;
};
struct DoYouHaveBlob {
  Id id;
  DOVRANEL_FIELDS(id)
  friend bool operator==(const DoYouHaveBlob&, const DoYouHaveBlob&) = default;
};
struct NoIDoNotHaveBlob {
  Id id;
  DOVRANEL_FIELDS(id)
  friend bool operator==(const NoIDoNotHaveBlob&, const NoIDoNotHaveBlob&) = default;
};
using BlobMessage =
    std::variant<RequestBlob, ProvideBlob, IHaveBlob, DoYouHaveBlob, NoIDoNotHaveBlob>;

// Who a client is and what it wants to synchronise.
struct ClientGreeting {
  RwMode mode;
  std::shared_ptr<const Namespace> namespace_ = std::make_shared<const Namespace>();  // never null
  std::string auth_token;  // secret: masked in every display and debug form
  DOVRANEL_FIELDS(mode, namespace_, auth_token)
  friend bool operator==(const ClientGreeting& a, const ClientGreeting& b) {
    return a.mode == b.mode && *a.namespace_ == *b.namespace_ && a.auth_token == b.auth_token;
  }
};

// A client's opening message: its greeting and the journal position it has applied.
struct ClientHello {
  ClientGreeting greeting;
  LogOffset start_offset;
  DOVRANEL_FIELDS(greeting, start_offset)
  friend bool operator==(const ClientHello&, const ClientHello&) = default;
};

// The net changes of the journal between two positions.
struct ChangelistAndRange {
  Changelist changelist;
  LogOffset start;  // before the first event covered
  LogOffset end;    // after the last
  DOVRANEL_FIELDS(changelist, start, end)
  friend bool operator==(const ChangelistAndRange&, const ChangelistAndRange&) = default;
};

// A notice for the user.
struct UserNotify {
  std::string title;
  std::string message;
  UserNotifyAction action = UserNotifyAction::DoNothing;
  DOVRANEL_FIELDS(title, message, action)
  friend bool operator==(const UserNotify&, const UserNotify&) = default;
};

// The one message type of a data connection ("... variant index 0 <= i < 10"). Its alternatives
// are the payload records above and the small records below, in wire order:
//   0 Event, 1 Ack, 2 BlobMessage (shared), 3 ClientHello, 4 NoOp, 5 Heartbeat,
//   6 Changelist (ChangelistAndRange), 7 UserNotify, 8 LogMessage, 9 AckChangelist.
struct ProtocolMessage {
  // Acknowledges the event with this `uuid`.
  struct Ack {
    Uuid uuid;
    DOVRANEL_FIELDS(uuid)
    friend bool operator==(const Ack&, const Ack&) = default;
  };
  // Padding nobody sends; decoded like the rest.
  struct NoOp {
    Bytes payload;
    DOVRANEL_FIELDS(payload)
    friend bool operator==(const NoOp&, const NoOp&) = default;
  };
  // Sent by the connection runtime when idle; never delivered.
  struct Heartbeat {
    friend bool operator==(const Heartbeat&, const Heartbeat&) = default;
  };
  struct LogMessage {
    LogLevel level;
    std::string message;
    DOVRANEL_FIELDS(level, message)
    friend bool operator==(const LogMessage&, const LogMessage&) = default;
  };
  struct AckChangelist {
    friend bool operator==(const AckChangelist&, const AckChangelist&) = default;
  };

  using Value = std::variant<Event, Ack, std::shared_ptr<const BlobMessage>, ClientHello, NoOp,
                             Heartbeat, ChangelistAndRange, UserNotify, LogMessage, AckChangelist>;
  Value value;
  DOVRANEL_FIELDS(value)

  ProtocolMessage() = default;
  // From any alternative, e.g. `ProtocolMessage(ProtocolMessage::Ack{uuid})`.
  template <class T>
    requires std::is_constructible_v<Value, T&&> &&
             (!std::is_same_v<std::remove_cvref_t<T>, ProtocolMessage>)
  ProtocolMessage(T&& alternative) : value(std::forward<T>(alternative)) {}  // NOLINT
  // A blob message goes out held through a shared pointer.
  ProtocolMessage(BlobMessage blob)  // NOLINT: the conversion the send path relies on
      : value(std::make_shared<const BlobMessage>(std::move(blob))) {}

  static ProtocolMessage heartbeat() { return ProtocolMessage(Heartbeat{}); }
  bool is_heartbeat() const { return std::holds_alternative<Heartbeat>(value); }

  // Compares the blob message by content.
  friend bool operator==(const ProtocolMessage& a, const ProtocolMessage& b);
};

// Display of a data-connection message, as the connection's log lines show it:
//   Event "Event(<event>)"; BlobMessage as below; NoOp "NoOp(...)"; Heartbeat "♡";
//   Changelist "Changelist(<start>..<end>)"; UserNotify "UserNotify(<title>: <message>)";
//   LogMessage "LogMessage(<Level>: <message>)"; Ack, ClientHello and AckChangelist as their
//   debug form (the login token masked).
std::string display_string(const ProtocolMessage& m);
// Display of a blob message: "ProvideBlob(<short id>, <offset>..<offset + data length>)"; the
// other variants as their debug form.
std::string display_string(const BlobMessage& m);

// Debug forms: structure style for records, tuple style for single values, the name alone for
// units; `Id`s in 32 digits, UUIDs hyphenated, the login token as "***".
std::string debug_string(const ProtocolMessage& m);
std::string debug_string(const BlobMessage& m);
std::string debug_string(const ClientGreeting& g);
std::string debug_string(const ClientHello& h);
std::string debug_string(const ChangelistAndRange& c);
std::string debug_string(const UserNotify& n);

std::ostream& operator<<(std::ostream& os, const ProtocolMessage& m);
std::ostream& operator<<(std::ostream& os, const BlobMessage& m);
std::ostream& operator<<(std::ostream& os, const ClientGreeting& g);
std::ostream& operator<<(std::ostream& os, const ClientHello& h);
std::ostream& operator<<(std::ostream& os, const ChangelistAndRange& c);
std::ostream& operator<<(std::ostream& os, const UserNotify& n);

// ---- Local control channel -------------------------------------------------------------------

// What a client of the control channel wants ("... variant index 0 <= i < 3").
enum class Intent { Tail, Probe, Stop };
inline void encode_value(codec::Writer& w, Intent i) { detail::encode_enum(w, i); }
inline void decode_value(codec::Reader& r, Intent& i) { detail::decode_enum(r, i, 3); }
// "Tail", "Probe" or "Stop".
std::string_view intent_name(Intent i);

// The message of the local control channel ("... variant index 0 <= i < 4").
struct DaemonMessage {
  // Sent by the connection runtime when idle; never delivered.
  struct Heartbeat {
    friend bool operator==(const Heartbeat&, const Heartbeat&) = default;
  };
  // The client's first message: the per-run secret of the daemon file and what it wants.
  struct Greeting {
    std::string secret;  // secret: masked in every display and debug form
    Intent intent = Intent::Probe;
    DOVRANEL_FIELDS(secret, intent)
    friend bool operator==(const Greeting&, const Greeting&) = default;
  };
  // One formatted log line, shared between the subscribers it goes to. Never null.
  struct LogMessage {
    std::shared_ptr<const std::string> line = std::make_shared<const std::string>();
    DOVRANEL_FIELDS(line)
    friend bool operator==(const LogMessage& a, const LogMessage& b) { return *a.line == *b.line; }
  };
  struct AckGreeting {
    friend bool operator==(const AckGreeting&, const AckGreeting&) = default;
  };

  std::variant<Heartbeat, Greeting, LogMessage, AckGreeting> value;
  DOVRANEL_FIELDS(value)

  static DaemonMessage heartbeat() { return {Heartbeat{}}; }
  bool is_heartbeat() const { return value.index() == 0; }

  friend bool operator==(const DaemonMessage&, const DaemonMessage&) = default;
};

// Display of a control-channel message, as `tail` prints it and log lines show it:
//  - `LogMessage`: the line with its bracketed prefix up to the first "] " dimmed and its level
//    tag coloured ("[ERROR]" bright red; "[WARN]" bright yellow and "[INFO]" bright blue, each
//    followed by one added space so the message keeps its column); a line without "] " as it is;
//  - `Greeting`: "Greeting(<intent>)", never the secret;
//  - the others: "Heartbeat", "AckGreeting".
std::string display_string(const DaemonMessage& m);
// The display of one forwarded log line as `display_string` shows a `LogMessage`, with the styling
// escape codes only when `styled` (the spacing is the same either way).
std::string display_log_line(std::string_view line, bool styled);
// "Greeting { secret: ***, intent: Probe }", "LogMessage(\"...\")", "Heartbeat", "AckGreeting".
std::string debug_string(const DaemonMessage& m);

// ---- Debug forms of the relay records --------------------------------------------------------
// Structure style "Name { field: value, ... }", tuple style "Name(value)", unit style "Name";
// texts quoted and escaped; UUIDs hyphenated; tokens masked. The display form of each of these
// is its debug form.

std::string debug_string(const SocketAddr& a);
std::string debug_string(const HolePunchRequest& h);
std::string debug_string(const HolePunchResponse& h);
std::string debug_string(const ConnectionRequest& m);
std::string debug_string(const BrokeredReply& m);
std::string debug_string(const AdvertiserMessage& m);
std::string debug_string(const PairingMessage& m);
std::string debug_string(const PairInfo& p);

std::ostream& operator<<(std::ostream& os, const SocketAddr& a);
std::ostream& operator<<(std::ostream& os, const HolePunchRequest& h);
std::ostream& operator<<(std::ostream& os, const HolePunchResponse& h);
std::ostream& operator<<(std::ostream& os, const ConnectionRequest& m);
std::ostream& operator<<(std::ostream& os, const BrokeredReply& m);
std::ostream& operator<<(std::ostream& os, const AdvertiserMessage& m);
std::ostream& operator<<(std::ostream& os, const PairingMessage& m);
std::ostream& operator<<(std::ostream& os, const PairInfo& p);
std::ostream& operator<<(std::ostream& os, const DaemonMessage& m);

// ---- Handshake frames ------------------------------------------------------------------------
// A handshake frame is a u32 little-endian body length L and L bytes of body: one message in the
// binary record encoding. L is at most `kMaxFrameBytes` in both directions. The asynchronous
// `write_message` and `read_message` (connection.h) are built from the steps below.

inline constexpr size_t kMaxFrameBytes = 100000;

// "<direction>: messages cannot be longer than 100000 bytes", direction "writing" or "reading".
Error frame_too_long(std::string_view direction);

// The whole frame of `message` (the 4 length bytes, then the body), or the "writing: ..."
// frame-limit error when the body would be longer than `kMaxFrameBytes` (checked on the exact
// size before anything is encoded).
template <class T>
Result<Bytes> handshake_frame(const T& message) {
  using codec::encode_value;
  const size_t n = encoded_size(message);
  if (n > kMaxFrameBytes) return frame_too_long("writing");
  codec::Writer w;
  w.reserve(4 + n);
  w.put_int(static_cast<uint32_t>(n));
  encode_value(w, message);
  return w.take();
}

// The body length announced by the 4 length bytes, or the "reading: ..." frame-limit error when
// it is above `kMaxFrameBytes`.
Result<uint32_t> frame_length(const std::array<uint8_t, 4>& length_bytes);

// Decodes the body of a frame as a T; bytes after the message are ignored. Fails with
// "deserializing message: <decoding error>" (an empty body always fails).
template <class T>
Result<T> decode_frame_body(ByteView body) {
  return ann_err(decode<T>(body), "deserializing message");
}

}  // namespace dovranel::prot

// Shows the text form.
template <>
struct fmt::formatter<dovranel::prot::SourceOfTruth> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const dovranel::prot::SourceOfTruth& s, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(s.to_string(), ctx);
  }
};

// The display forms (see the declarations above for each type).
#define DOVRANEL_PROT_FORMATTER(Type, fn)                          \
  template <>                                                      \
  struct fmt::formatter<Type> : fmt::formatter<std::string_view> { \
    template <class Ctx>                                           \
    auto format(const Type& v, Ctx& ctx) const {                   \
      return fmt::formatter<std::string_view>::format(fn(v), ctx); \
    }                                                              \
  };

DOVRANEL_PROT_FORMATTER(dovranel::prot::SocketAddr, dovranel::prot::debug_string)
DOVRANEL_PROT_FORMATTER(dovranel::prot::HolePunchRequest, dovranel::prot::debug_string)
DOVRANEL_PROT_FORMATTER(dovranel::prot::HolePunchResponse, dovranel::prot::debug_string)
DOVRANEL_PROT_FORMATTER(dovranel::prot::ConnectionRequest, dovranel::prot::debug_string)
DOVRANEL_PROT_FORMATTER(dovranel::prot::BrokeredReply, dovranel::prot::debug_string)
DOVRANEL_PROT_FORMATTER(dovranel::prot::AdvertiserMessage, dovranel::prot::debug_string)
DOVRANEL_PROT_FORMATTER(dovranel::prot::PairingMessage, dovranel::prot::debug_string)
DOVRANEL_PROT_FORMATTER(dovranel::prot::PairInfo, dovranel::prot::debug_string)
DOVRANEL_PROT_FORMATTER(dovranel::prot::DaemonMessage, dovranel::prot::display_string)
DOVRANEL_PROT_FORMATTER(dovranel::prot::ProtocolMessage, dovranel::prot::display_string)
DOVRANEL_PROT_FORMATTER(dovranel::prot::BlobMessage, dovranel::prot::display_string)
DOVRANEL_PROT_FORMATTER(dovranel::prot::ClientGreeting, dovranel::prot::debug_string)
DOVRANEL_PROT_FORMATTER(dovranel::prot::ClientHello, dovranel::prot::debug_string)
DOVRANEL_PROT_FORMATTER(dovranel::prot::ChangelistAndRange, dovranel::prot::debug_string)
DOVRANEL_PROT_FORMATTER(dovranel::prot::UserNotify, dovranel::prot::debug_string)
#undef DOVRANEL_PROT_FORMATTER
