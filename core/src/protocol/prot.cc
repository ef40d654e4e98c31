/*
 * Turns messages into text for logs and test output, and holds the conversions that the generic
 * field encoding does not cover: the binary forms of SourceOfTruth and HolePunchResponse and the
 * JSON forms of SourceOfTruth and PairInfo. Debug text is built bottom up: small helpers shape
 * fields, tuples, optionals and lists, one overload per variant alternative uses them, and the
 * public debug_string functions pick the overload through std::visit. Display text shortens some
 * messages and hands the rest to the debug form. Readers return a failure or record it on their
 * reader, apart from the nlohmann hook, which throws. Nothing is remembered between calls.
 */
#include "protocol/prot.h"

#include <arpa/inet.h>

#include <algorithm>
#include <fmt/color.h>

#include <nlohmann/json.hpp>

#include "base/jsonrec.h"

namespace dovranel::prot {

namespace {

// Shared by the text, JSON, record and binary readers, so a bad value gives the same message
// whichever way it arrived.
constexpr std::string_view kNoSourceOfTruth =
    "data did not match any variant of untagged enum SourceOfTruth";

// Builds "Name { a: x, b: y }", or "Name" when there are no fields.
class DebugStruct {
 public:
  explicit DebugStruct(std::string_view name) : out_(name) {}
  // Appends one field as it is given, so callers quote or mask the value beforehand. The first
  // call opens the brace and later ones add a comma, which makes the call order the printed order.
  DebugStruct& field(std::string_view name, std::string_view value) {
    out_ += first_ ? " { " : ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
    out_ += value;
    return *this;
  }
  // Closes the brace only if a field opened one, then moves the text out. This leaves the builder
  // spent, so it must be the last call on it.
  std::string done() {
    if (!first_) out_ += " }";
    return std::move(out_);
  }

 private:
  std::string out_;
  // True until the first field is added; done() reads it to tell "Name" from "Name { ... }".
  bool first_ = true;
};

std::string tuple_form(std::string_view name, std::string_view value) {
  return fmt::format("{}({})", name, value);
}

template <class T>
std::string optional_form(const std::optional<T>& v) {
  if (!v) return "None";
  return tuple_form("Some", debug_string(*v));
}

// An empty list gives "[]". Each item is quoted, so a comma inside a text cannot be mistaken for a
// separator.
std::string list_form(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_quote(texts[i]);
  }
  return out + "]";
}

}  // namespace

// ---- Source of truth ---------------------------------------------------------------------

std::optional<Uuid> SourceOfTruth::machine_id() const {
  if (const Uuid* u = std::get_if<Uuid>(&value)) return *u;
  return std::nullopt;
}

std::string SourceOfTruth::to_string() const {
  if (const Uuid* u = std::get_if<Uuid>(&value)) return u->to_string();
  return "server";
}

Result<SourceOfTruth> SourceOfTruth::parse(std::string_view text) {
  if (text == "server") return server();
  // Other spellings that Uuid::parse accepts are not kept: to_string() writes the id back in its
  // one standard form.
  if (auto u = Uuid::parse(text)) return machine(*u);
  return Error(std::string(kNoSourceOfTruth));
}

Result<SourceOfTruth> SourceOfTruth::from_json(const nlohmann::json& j) {
  // The kind is checked first because get_ref throws when the value is not a string.
  if (!j.is_string()) return Error(std::string(kNoSourceOfTruth));
  return parse(j.get_ref<const std::string&>());
}

void to_json(nlohmann::json& j, const SourceOfTruth& s) { j = s.to_string(); }

void from_json(const nlohmann::json& j, SourceOfTruth& s) {
  auto r = SourceOfTruth::from_json(j);
  // The hook has no return value to carry an error, so the failure becomes an exception; s is
  // assigned only after this check and keeps its old value on failure.
  if (!r.ok()) throw nlohmann::json::other_error::create(501, r.error().text(), &j);
  s = *r;
}

jsonrec::Fault read(const jsonrec::Node& n, const jsonrec::Key& key, SourceOfTruth& out) {
  // Untagged: the word "server" first, then a UUID; nothing else, whatever its kind.
  if (n.kind == jsonrec::Node::Kind::String) {
    // A string that does not parse falls through to the same failure as a non-string, and out is
    // left as it was.
    auto s = SourceOfTruth::parse(n.s);
    if (s.ok()) {
      out = std::move(s).value();
      return {};
    }
  }
  return jsonrec::fail_at(n, key, std::string(kNoSourceOfTruth));
}

// Writes no tag, so the forms must differ in their opening bytes: the server form is four zero
// bytes, while the machine form opens with the UUID's length of 16. The machine form takes 8 + 16
// = 24 bytes. The connection key is a hash of these bytes, so both ends must produce them
// identically.
void encode_value(codec::Writer& w, const SourceOfTruth& s) {
  if (const Uuid* u = std::get_if<Uuid>(&s.value)) {
    encode_value(w, *u);
  } else {
    w.put_int<uint32_t>(0);
  }
}

void decode_value(codec::Reader& r, SourceOfTruth& s) {
  // The two forms are told apart by their first four bytes: the server form is a u32 0, the
  // machine form starts with the UUID's u64 length 16, whose low half is 16.
  uint32_t first = r.get_int<uint32_t>();
  // Input shorter than four bytes keeps the reader's own error instead of the SourceOfTruth text.
  if (!r.ok()) return;
  if (first == 0) {
    s = SourceOfTruth::server();
    return;
  }
  // A little-endian u64 of 16 is 10 00 00 00 00 00 00 00. The first read took the low half, so the
  // high half read here must be zero. When the low half is wrong, the second read does not happen.
  if (first != 16 || r.get_int<uint32_t>() != 0) {
    r.fail(std::string(kNoSourceOfTruth));
    return;
  }
  Uuid u;
  // The length has been consumed, so only the 16 raw bytes remain. They go into a local first, and
  // s changes only if they were all there.
  r.take(u.bytes.data(), u.bytes.size());
  if (r.ok()) s = SourceOfTruth::machine(u);
}

std::ostream& operator<<(std::ostream& os, const SourceOfTruth& s) { return os << s.to_string(); }

// ---- Socket addresses and hole-punching records ------------------------------------------

uint16_t SocketAddr::port() const {
  // Both address kinds have a port member, so one generic lambda serves either alternative.
  return std::visit([](const auto& a) { return a.port; }, addr);
}

std::string SocketAddr::to_string() const {
  if (const V4* a = std::get_if<V4>(&addr)) {
    // fmt prints uint8_t values as numbers, not characters, so the address bytes can be passed
    // directly.
    return fmt::format("{}.{}.{}.{}:{}", a->ip[0], a->ip[1], a->ip[2], a->ip[3], a->port);
  }
  const V6& a = std::get<V6>(addr);
  // INET6_ADDRSTRLEN has room for the longest IPv6 text and its terminating zero. The brackets
  // added below keep the port's colon apart from those of the address: ::1 with port 80 becomes
  // "[::1]:80".
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, a.ip.data(), text, sizeof text);
  return fmt::format("[{}]:{}", text, a.port);
}

// The alternative address goes first. The decoder below reads in this same order, so the two must
// change together.
void encode_value(codec::Writer& w, const HolePunchResponse& h) {
  encode_value(w, h.peer_alt_addr);
  encode_value(w, h.peer_addr);
  encode_value(w, h.punch_id);
}

void decode_value(codec::Reader& r, HolePunchResponse& h) {
  // The elements are read from a sub-reader so that running out of input can be reported as
  // the record's short length rather than as a bare end of input.
  codec::Reader sub(r.rest());
  // Counts the elements read in full, for the error text. The count relies on sub staying failed
  // after its first fault. Input that ends inside peer_addr leaves it at 1 and gives "invalid
  // length 1, expected struct HolePunchResponse with 3 elements".
  size_t complete = 0;
  decode_value(sub, h.peer_alt_addr);
  if (sub.ok()) ++complete;
  decode_value(sub, h.peer_addr);
  if (sub.ok()) ++complete;
  decode_value(sub, h.punch_id);
  if (sub.ok()) {
    // Only sub has advanced so far; this moves r past the bytes sub consumed, so that whatever
    // follows the record is read from the right place.
    r.take_view(sub.position());
    return;
  }
  // Running out of input is recognised by the exact error text of the codec reader. If that text
  // changes there, it must change here too, or short records will be reported with the plain
  // end-of-input message.
  if (sub.error() == "io error: failed to fill whole buffer") {
    r.fail(fmt::format("invalid length {}, expected struct HolePunchResponse with 3 elements",
                       complete));
  } else {
    r.fail(sub.error());
  }
}

std::string debug_string(const SocketAddr& a) { return a.to_string(); }

std::string debug_string(const HolePunchRequest& h) {
  return DebugStruct("HolePunchRequest")
      .field("peer_public_addr", optional_form(h.peer_public_addr))
      .done();
}

std::string debug_string(const HolePunchResponse& h) {
  return DebugStruct("HolePunchResponse")
      .field("peer_alt_addr", optional_form(h.peer_alt_addr))
      .field("peer_addr", debug_string(h.peer_addr))
      .field("punch_id", h.punch_id.to_string())
      .done();
}

// ---- Relay and pairing messages --------------------------------------------------------------

namespace {

std::string record_debug(const PrimaryConnection&) { return "PrimaryConnection"; }
std::string record_debug(const SecondaryConnection&) { return "SecondaryConnection"; }
// The name appears twice on purpose: the outer one is the variant alternative, the inner one the
// record it holds, as in "RequestBrokeredConnection(RequestBrokeredConnection { ... })". The token
// itself is not read, so not even its length shows.
std::string record_debug(const RequestBrokeredConnection& m) {
  return tuple_form("RequestBrokeredConnection",
                    DebugStruct("RequestBrokeredConnection")
                        .field("target_id", m.target_id.to_string())
                        .field("user_id", debug_quote(m.user_id))
                        .field("auth_token", kMask)
                        .field("hole_punch_request", debug_string(m.hole_punch_request))
                        .done());
}
std::string record_debug(const CompleteBrokeredConnection& m) {
  return tuple_form("CompleteBrokeredConnection",
                    DebugStruct("CompleteBrokeredConnection")
                        .field("matching_id", m.matching_id.to_string())
                        .field("hole_punch_request", debug_string(m.hole_punch_request))
                        .done());
}
// Has no outer tuple, unlike RequestBrokeredConnection: the fields stand directly under the
// alternative's name. InformCandidate, AcceptCandidate and InformAccepted follow this shape too.
std::string record_debug(const AdvertiseBrokeredConnection& m) {
  return DebugStruct("AdvertiseBrokeredConnection")
      .field("unique_id", m.unique_id.to_string())
      .field("user_id", debug_quote(m.user_id))
      .field("auth_token", kMask)
      .done();
}
std::string record_debug(const RequestPairing& m) {
  return tuple_form("RequestPairing", DebugStruct("RequestPairing")
                                          .field("user_id", debug_quote(m.user_id))
                                          .field("auth_token", kMask)
                                          .field("hostname", debug_quote(m.hostname))
                                          .field("pair_info_json", debug_quote(m.pair_info_json))
                                          .done());
}
std::string record_debug(const BrokeredFailure&) { return "BrokeredFailure"; }
std::string record_debug(const BrokeredSuccess& m) {
  return tuple_form(
      "BrokeredSuccess",
      DebugStruct("BrokeredSuccess").field("peer_info", debug_string(m.peer_info)).done());
}
std::string record_debug(const AdvertiserKeepAlive&) { return "AdvertiserKeepAlive"; }
std::string record_debug(const NewClient& m) {
  return tuple_form("NewClient", DebugStruct("NewClient")
                                     .field("matching_id", m.matching_id.to_string())
                                     .field("peer_info", debug_string(m.peer_info))
                                     .done());
}
std::string record_debug(const KeepAlive&) { return "KeepAlive"; }
std::string record_debug(const InformCandidate& m) {
  return DebugStruct("InformCandidate")
      .field("hostname", debug_quote(m.hostname))
      .field("pair_info_json", debug_quote(m.pair_info_json))
      .done();
}
std::string record_debug(const AcceptCandidate& m) {
  return DebugStruct("AcceptCandidate").field("hostname", debug_quote(m.hostname)).done();
}
std::string record_debug(const InformAccepted& m) {
  return DebugStruct("InformAccepted").field("hostname", debug_quote(m.hostname)).done();
}
std::string record_debug(const InformWaiting&) { return "InformWaiting"; }

// The record_debug overloads must be declared above this template. They sit in an unnamed
// namespace, which argument-dependent lookup does not search, so one added below would not be
// found. An alternative without an overload stops the build.
template <class... Ts>
std::string variant_debug(const std::variant<Ts...>& v) {
  return std::visit([](const auto& x) { return record_debug(x); }, v);
}

}  // namespace

std::string debug_string(const ConnectionRequest& m) { return variant_debug(m); }
std::string debug_string(const BrokeredReply& m) { return variant_debug(m); }
std::string debug_string(const AdvertiserMessage& m) { return variant_debug(m); }
std::string debug_string(const PairingMessage& m) { return variant_debug(m); }

std::string debug_string(const PairInfo& p) {
  return DebugStruct("PairInfo")
      .field("source_of_truth", p.source_of_truth.to_string())
      .field("folder", debug_quote(p.folder))
      .field("exclude", list_form(p.exclude))
      .done();
}

// ---- PairInfo as JSON ------------------------------------------------------------------------

using jsonrec::Json;

// Adds the members in the order the output must have. The source of truth needs no text check, as
// it is either "server" or a UUID. An empty exclude list is still written, as "exclude":[],
// because the reader requires that member.
Result<std::string> PairInfo::serialize() const {
  Json j = Json::object();
  j["source_of_truth"] = source_of_truth.to_string();
  DOVRANEL_TRY_ASSIGN(j["folder"], jsonrec::text_value(folder, "folder"));
  Json list = Json::array();
  for (const auto& e : exclude) {
    // The second argument names the field in the error. One bad item ends the whole call, so no
    // shortened list can reach the other machine.
    DOVRANEL_TRY_ASSIGN(Json item, jsonrec::text_value(e, "exclude"));
    list.push_back(std::move(item));
  }
  j["exclude"] = std::move(list);
  return j.dump();
}

Result<PairInfo> PairInfo::deserialize(std::string_view json) {
  // Used twice below: to decide which repeated members are faults, and to name the values that are
  // read.
  static constexpr std::string_view kFields[] = {"source_of_truth", "folder", "exclude"};
  // Only the three members must not repeat; other members are skipped, repeated or not.
  DOVRANEL_TRY_ASSIGN(Json j, jsonrec::parse(json, [](int depth, std::string_view key) {
                        // The depth test limits the rule to the outer object, so a repeated
                        // "folder" inside some unknown nested member is not a fault.
                        return depth == 1 && std::find(std::begin(kFields), std::end(kFields),
                                                       key) != std::end(kFields);
                      }));
  PairInfo p;
  // The fields are read straight into p. Their order here also sets the positions in the array
  // form, so swapping two lines would change which arrays are accepted. On a fault p is dropped,
  // half filled or not.
  if (auto f = jsonrec::read_record(jsonrec::to_node(j), jsonrec::Key(), "PairInfo",
                                    {jsonrec::required(kFields[0], p.source_of_truth),
                                     jsonrec::required(kFields[1], p.folder),
                                     jsonrec::required(kFields[2], p.exclude)},
                                    jsonrec::RecordForm::MapOrSequence))
    return Error(std::move(f->cause));
  return p;
}

// ---- Data-connection messages --------------------------------------------------------------

std::string_view priority_name(Priority p) { return p == Priority::High ? "High" : "Low"; }

std::string_view log_level_name(LogLevel l) {
  switch (l) {
    case LogLevel::Trace: return "Trace";
    case LogLevel::Debug: return "Debug";
    case LogLevel::Info: return "Info";
    case LogLevel::Warn: return "Warn";
    case LogLevel::Error: return "Error";
  }
  // Reached only for a value outside the enumerators; decoding refuses such an index before it
  // becomes a LogLevel.
  return "?";
}

// Ignores its argument because the enumeration has a single value; a second one would need a real
// choice here.
std::string_view user_notify_action_name(UserNotifyAction) { return "DoNothing"; }

bool operator==(const ProtocolMessage& a, const ProtocolMessage& b) {
  using Shared = std::shared_ptr<const BlobMessage>;
  const auto* x = std::get_if<Shared>(&a.value);
  const auto* y = std::get_if<Shared>(&b.value);
  // Two blob messages are compared through their pointers, because comparing the shared pointers
  // would only tell whether they are the same object. Both pointers must be non-null. In any other
  // pairing the variants either differ in index or hold values with their own comparison.
  if (x && y) return **x == **y;
  return a.value == b.value;
}

namespace {

std::string blob_debug(const RequestBlob& m) {
  return DebugStruct("RequestBlob")
      .field("id", debug_string(m.id))
      .field("max_priority", priority_name(m.max_priority))
      .done();
}
// Holds two values side by side, which tuple_form, made for one, cannot write.
std::string blob_debug(const ProvideBlob& m) {
  return fmt::format("ProvideBlob({}, {})", debug_string(m.id), debug_string(m.part));
}
std::string blob_debug(const IHaveBlob& m) { return tuple_form("IHaveBlob", debug_string(m.id)); }
std::string blob_debug(const DoYouHaveBlob& m) {
  return tuple_form("DoYouHaveBlob", debug_string(m.id));
}
std::string blob_debug(const NoIDoNotHaveBlob& m) {
  return tuple_form("NoIDoNotHaveBlob", debug_string(m.id));
}

std::string message_debug(const Event& e) { return tuple_form("Event", debug_string(e)); }
std::string message_debug(const ProtocolMessage::Ack& a) {
  return tuple_form("Ack", a.uuid.to_string());
}
// Prints the message behind the pointer, so the sharing does not show in the text.
std::string message_debug(const std::shared_ptr<const BlobMessage>& b) {
  return tuple_form("BlobMessage", debug_string(*b));
}
std::string message_debug(const ClientHello& h) {
  return tuple_form("ClientHello", debug_string(h));
}
// Bytes are listed as decimal numbers: a payload of 1 and 255 gives "NoOp([1, 255])", an empty one
// "NoOp([])".
std::string message_debug(const ProtocolMessage::NoOp& n) {
  std::string bytes = "[";
  for (size_t i = 0; i < n.payload.size(); ++i) {
    if (i > 0) bytes += ", ";
    bytes += std::to_string(n.payload[i]);
  }
  return tuple_form("NoOp", bytes + "]");
}
std::string message_debug(const ProtocolMessage::Heartbeat&) { return "Heartbeat"; }
// The outer name is that of the message alternative, "Changelist", and differs from the inner
// record's name, ChangelistAndRange.
std::string message_debug(const ChangelistAndRange& c) {
  return tuple_form("Changelist", debug_string(c));
}
std::string message_debug(const UserNotify& n) { return tuple_form("UserNotify", debug_string(n)); }
std::string message_debug(const ProtocolMessage::LogMessage& l) {
  return DebugStruct("LogMessage")
      .field("level", log_level_name(l.level))
      .field("message", debug_quote(l.message))
      .done();
}
std::string message_debug(const ProtocolMessage::AckChangelist&) { return "AckChangelist"; }

}  // namespace

std::string debug_string(const BlobMessage& m) {
  return std::visit([](const auto& x) { return blob_debug(x); }, m);
}

std::string display_string(const BlobMessage& m) {
  if (const auto* p = std::get_if<ProvideBlob>(&m)) {
    // The end is exclusive: 50 bytes at offset 100 show as "100..150", and an empty part at 100 as
    // "100..100".
    return fmt::format("ProvideBlob({}, {}..{})", p->id, p->part.offset,
                       p->part.offset + p->part.data.size());
  }
  return debug_string(m);
}

std::string debug_string(const ClientGreeting& g) {
  return DebugStruct("ClientGreeting")
      .field("mode", debug_string(g.mode))
      .field("namespace", debug_string(*g.namespace_))
      .field("auth_token", kMask)
      .done();
}

std::string debug_string(const ClientHello& h) {
  return DebugStruct("ClientHello")
      .field("greeting", debug_string(h.greeting))
      .field("start_offset", debug_string(h.start_offset))
      .done();
}

std::string debug_string(const ChangelistAndRange& c) {
  return DebugStruct("ChangelistAndRange")
      .field("changelist", debug_string(c.changelist))
      .field("start", debug_string(c.start))
      .field("end", debug_string(c.end))
      .done();
}

std::string debug_string(const UserNotify& n) {
  return DebugStruct("UserNotify")
      .field("title", debug_quote(n.title))
      .field("message", debug_quote(n.message))
      .field("action", user_notify_action_name(n.action))
      .done();
}

std::string debug_string(const ProtocolMessage& m) {
  // Each alternative must have a message_debug overload above this point, or the build fails.
  return std::visit([](const auto& x) { return message_debug(x); }, m.value);
}

// Tests the alternatives one by one instead of visiting them, so a new alternative compiles
// without a case here and silently takes the debug form at the end. Ack, ClientHello and
// AckChangelist take that path now, and it is what masks ClientHello's token.
std::string display_string(const ProtocolMessage& m) {
  using Shared = std::shared_ptr<const BlobMessage>;
  if (const auto* e = std::get_if<Event>(&m.value)) return fmt::format("Event({})", *e);
  if (const auto* b = std::get_if<Shared>(&m.value)) return display_string(**b);
  if (std::holds_alternative<ProtocolMessage::NoOp>(m.value)) return "NoOp(...)";
  if (m.is_heartbeat()) return "\u2661";
  if (const auto* c = std::get_if<ChangelistAndRange>(&m.value)) {
    return fmt::format("Changelist({}..{})", c->start, c->end);
  }
  if (const auto* n = std::get_if<UserNotify>(&m.value)) {
    return fmt::format("UserNotify({}: {})", n->title, n->message);
  }
  if (const auto* l = std::get_if<ProtocolMessage::LogMessage>(&m.value)) {
    return fmt::format("LogMessage({}: {})", log_level_name(l->level), l->message);
  }
  return debug_string(m);
}

// ---- Local control channel -------------------------------------------------------------------

std::string_view intent_name(Intent i) {
  switch (i) {
    case Intent::Tail: return "Tail";
    case Intent::Probe: return "Probe";
    case Intent::Stop: return "Stop";
  }
  return "?";
}

// Splits the line after the first "] " and looks for a level tag only right behind it. In "[12:00]
// [WARN]disk full" the "] " is found at index 6, the first 8 characters form the dimmed prefix,
// and the rest starts with the tag. The result, without styling, is "[12:00] [WARN] disk full".
std::string display_log_line(std::string_view line, bool styled) {
  const auto style = [styled](fmt::text_style st, std::string_view text) {
    // The text is passed as an argument to "{}", so braces in a log line are not read as format
    // fields.
    return styled ? fmt::format(st, "{}", text) : std::string(text);
  };
  size_t end = line.find("] ");
  if (end == std::string::npos) return std::string(line);
  end += 2;
  std::string out = style(fmt::emphasis::faint, line.substr(0, end));
  std::string_view rest = line.substr(end);
  struct Tag {
    std::string_view text;
    fmt::terminal_color colour;
    std::string_view pad;
  };
  // The pad evens out the widths: "[ERROR]" has 7 characters, "[WARN]" and "[INFO]" have 6 and
  // gain one space. It is added outside the colour and also when the output is not styled.
  static constexpr Tag kTags[] = {{"[ERROR]", fmt::terminal_color::bright_red, ""},
                                  {"[WARN]", fmt::terminal_color::bright_yellow, " "},
                                  {"[INFO]", fmt::terminal_color::bright_blue, " "}};
  // Only one tag can start the rest, but each is checked in turn on what the previous left.
  for (const Tag& t : kTags) {
    // The loop does not stop at a match, so the table order matters: "[ERROR][INFO]x" gets both
    // tags coloured, but "[INFO][ERROR]x" only the first, since the error tag was tested before.
    if (rest.starts_with(t.text)) {
      out += style(fmt::fg(t.colour), t.text);
      out += t.pad;
      rest.remove_prefix(t.text.size());
    }
  }
  out += rest;
  return out;
}

std::string display_string(const DaemonMessage& m) {
  if (const auto* g = std::get_if<DaemonMessage::Greeting>(&m.value)) {
    return tuple_form("Greeting", intent_name(g->intent));
  }
  if (const auto* l = std::get_if<DaemonMessage::LogMessage>(&m.value)) {
    // Styling is fixed on here, so formatting a LogMessage through fmt yields terminal escape
    // codes too. Call display_log_line with false for plain text.
    return display_log_line(*l->line, true);
  }
  // Greeting and LogMessage have returned by now, so only two alternatives are left to tell apart.
  return m.is_heartbeat() ? "Heartbeat" : "AckGreeting";
}

std::string debug_string(const DaemonMessage& m) {
  if (const auto* g = std::get_if<DaemonMessage::Greeting>(&m.value)) {
    return DebugStruct("Greeting")
        .field("secret", kMask)
        .field("intent", intent_name(g->intent))
        .done();
  }
  if (const auto* l = std::get_if<DaemonMessage::LogMessage>(&m.value)) {
    // Quotes the raw line, without the added colours or padding of the display form.
    return tuple_form("LogMessage", debug_quote(*l->line));
  }
  return m.is_heartbeat() ? "Heartbeat" : "AckGreeting";
}

// ---- Handshake frames ------------------------------------------------------------------------

Error frame_too_long(std::string_view direction) {
  return Error(
      fmt::format("{}: messages cannot be longer than {} bytes", direction, kMaxFrameBytes));
}

Result<uint32_t> frame_length(const std::array<uint8_t, 4>& b) {
  // The length is little-endian: A0 86 01 00 is 100000 and passes, A1 86 01 00 is one more and
  // fails. A caller can therefore size its buffer from a successful result. Zero passes here and
  // is refused later, when the empty body is decoded.
  const uint32_t n = codec::from_le_bytes<uint32_t>(b);
  if (n > kMaxFrameBytes) return frame_too_long("reading");
  return n;
}

// ---- Test output -----------------------------------------------------------------------------

std::ostream& operator<<(std::ostream& os, const SocketAddr& a) { return os << debug_string(a); }
std::ostream& operator<<(std::ostream& os, const HolePunchRequest& h) {
  return os << debug_string(h);
}
std::ostream& operator<<(std::ostream& os, const HolePunchResponse& h) {
  return os << debug_string(h);
}
// ConnectionRequest is an alias of std::variant, yet streams find this operator without a
// using-declaration, because lookup also covers the namespaces of the variant's template
// arguments.
std::ostream& operator<<(std::ostream& os, const ConnectionRequest& m) {
  return os << debug_string(m);
}
std::ostream& operator<<(std::ostream& os, const BrokeredReply& m) { return os << debug_string(m); }
std::ostream& operator<<(std::ostream& os, const AdvertiserMessage& m) {
  return os << debug_string(m);
}
std::ostream& operator<<(std::ostream& os, const PairingMessage& m) {
  return os << debug_string(m);
}
std::ostream& operator<<(std::ostream& os, const PairInfo& p) { return os << debug_string(p); }
// Writes the debug form, whereas fmt shows the display form of the same value; this also holds for
// ProtocolMessage and BlobMessage below. A text compared in a test therefore depends on which of
// the two printed it.
std::ostream& operator<<(std::ostream& os, const DaemonMessage& m) { return os << debug_string(m); }

std::ostream& operator<<(std::ostream& os, const ProtocolMessage& m) {
  return os << debug_string(m);
}
std::ostream& operator<<(std::ostream& os, const BlobMessage& m) { return os << debug_string(m); }
std::ostream& operator<<(std::ostream& os, const ClientGreeting& g) {
  return os << debug_string(g);
}
std::ostream& operator<<(std::ostream& os, const ClientHello& h) { return os << debug_string(h); }
std::ostream& operator<<(std::ostream& os, const ChangelistAndRange& c) {
  return os << debug_string(c);
}
std::ostream& operator<<(std::ostream& os, const UserNotify& n) { return os << debug_string(n); }

}  // namespace dovranel::prot
