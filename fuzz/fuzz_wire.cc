// Decoders of the binary record encoding for every message type a peer, the relay or a local
// client can send, and for the records stored on disk. The first input byte picks the type; the
// rest is the encoded value. Properties: no fault; a successful decode re-encodes to bytes that
// decode to an equal value; the display and debug forms of decoded values can be built.
#include <cstddef>
#include <cstdint>

#include "base/common.h"
#include "fuzz_util.h"
#include "storage/persist.h"
#include "protocol/prot.h"

using namespace dovranel;
using namespace dovranel::prot;

namespace {

template <class T>
void with_debug(ByteView data, const char* name) {
  fuzz::round_trip<T>(data, name, [](const T& v) { (void)debug_string(v); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const ByteView in(data + 1, size - 1);
  switch (data[0] % 20) {
    case 0:
      fuzz::round_trip<ProtocolMessage>(in, "ProtocolMessage", [](const ProtocolMessage& m) {
        (void)display_string(m);
        (void)debug_string(m);
      });
      break;
    case 1:
      fuzz::round_trip<DaemonMessage>(in, "DaemonMessage", [](const DaemonMessage& m) {
        (void)display_string(m);
        (void)debug_string(m);
      });
      break;
    case 2: with_debug<ConnectionRequest>(in, "ConnectionRequest"); break;
    case 3: with_debug<BrokeredReply>(in, "BrokeredReply"); break;
    case 4: with_debug<AdvertiserMessage>(in, "AdvertiserMessage"); break;
    case 5: with_debug<PairingMessage>(in, "PairingMessage"); break;
    case 6: with_debug<HolePunchResponse>(in, "HolePunchResponse"); break;
    case 7: with_debug<HolePunchRequest>(in, "HolePunchRequest"); break;
    case 8:
      fuzz::round_trip<SourceOfTruth>(in, "SourceOfTruth",
                                      [](const SourceOfTruth& s) { (void)s.to_string(); });
      break;
    case 9:
      fuzz::round_trip<BlobMessage>(in, "BlobMessage", [](const BlobMessage& m) {
        (void)display_string(m);
        (void)debug_string(m);
      });
      break;
    case 10:
      fuzz::round_trip<Event>(in, "Event", [](const Event& e) {
        (void)debug_string(e);
        (void)to_string(e);
        LogOffset o;
        o.inc(e);
      });
      break;
    case 11: with_debug<Changelist>(in, "Changelist"); break;
    case 12: with_debug<LogOffset>(in, "LogOffset"); break;
    case 13: fuzz::round_trip<persist::PersistState>(in, "PersistState"); break;
    case 14: fuzz::round_trip<Uuid>(in, "Uuid"); break;
    case 15: fuzz::round_trip<Timestamp>(in, "Timestamp"); break;
    case 16: with_debug<ClientHello>(in, "ClientHello"); break;
    case 17: with_debug<ChangelistAndRange>(in, "ChangelistAndRange"); break;
    case 18: with_debug<SocketAddr>(in, "SocketAddr"); break;
    case 19: {
      // A handshake frame: 4 length bytes, then the body, read as the first message of a
      // connection.
      if (in.size() < 4) break;
      std::array<uint8_t, 4> len{in[0], in[1], in[2], in[3]};
      auto n = frame_length(len);
      if (!n.ok()) break;
      ByteView body = in.subspan(4, std::min<size_t>(*n, in.size() - 4));
      auto m = decode_frame_body<ConnectionRequest>(body);
      if (m.ok()) {
        auto framed = handshake_frame(*m);
        fuzz::check(framed.ok(), "handshake_frame of a decoded request fails");
      }
      break;
    }
  }
  return 0;
}
