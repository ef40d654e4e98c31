// Writes the seed corpora of the fuzz targets, each seed produced by the project's own encoders:
//   make_seeds <corpus-root>   (creates <corpus-root>/<target>/seed-<n>)
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/common.h"
#include "protocol/compress.h"
#include "config.h"
#include "protocol/crypt.h"
#include "storage/db_server.h"
#include "storage/persist.h"
#include "protocol/prot.h"
#include "remote.h"
#include "base/wpath.h"

using namespace dovranel;
using namespace dovranel::prot;
namespace fsys = std::filesystem;

namespace {

fsys::path root;

void put(const std::string& target, uint8_t selector, ByteView body) {
  static std::map<std::string, int> count;
  fsys::create_directories(root / target);
  std::ofstream f(root / target / ("seed-" + std::to_string(count[target]++)), std::ios::binary);
  f.put(static_cast<char>(selector));
  f.write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(body.size()));
}
void put_text(const std::string& target, uint8_t selector, std::string_view s) {
  put(target, selector, as_bytes(s));
}
void put_raw(const std::string& target, std::string_view s) {
  static std::map<std::string, int> count;
  fsys::create_directories(root / target);
  std::ofstream f(root / target / ("raw-" + std::to_string(count[target]++)), std::ios::binary);
  f << s;
}

Uuid uuid(uint8_t b) {
  Uuid u;
  for (size_t i = 0; i < 16; ++i) u.bytes[i] = static_cast<uint8_t>(b + i);
  return u;
}
Id id(uint8_t b) {
  std::array<uint8_t, 16> a{};
  for (size_t i = 0; i < 16; ++i) a[i] = static_cast<uint8_t>(b * 7 + i);
  return Id(a);
}
Event event(uint8_t b, int64_t secs, uint32_t nanos) {
  Event e;
  e.timestamp = *Timestamp::from_unix(secs, nanos);
  e.uuid = uuid(b);
  e.data.value = Write{id(b), id(b + 1), id(b + 2)};
  e.source = uuid(b + 3);
  return e;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  root = argv[1];

  // ---- fuzz_wire: selector byte then the encoding.
  HolePunchResponse hp{SocketAddr::v4({127, 0, 0, 1}, 4000),
                       SocketAddr::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 5000),
                       uuid(9)};
  ClientHello hello{ClientGreeting{RwMode{true, false},
                                   std::make_shared<const Namespace>(Namespace{"u1", "docs"}),
                                   "token"},
                    LogOffset{3, 0xdeadbeef}};
  Changelist cl;
  cl.entries[id(1)] = ChangelistEntry{id(2), id(3)};
  cl.entries[id(4)] = ChangelistEntry{id(5), id(6)};
  std::vector<ProtocolMessage> pms = {
      ProtocolMessage(event(1, 1700000000, 123456789)),
      ProtocolMessage(ProtocolMessage::Ack{uuid(2)}),
      ProtocolMessage(BlobMessage(RequestBlob{id(3), Priority::High})),
      ProtocolMessage(BlobMessage(
          ProvideBlob{id(4), BlobPart{10, SharedBytes(Bytes{1, 2, 3, 'h'}), 14}})),
      ProtocolMessage(BlobMessage(IHaveBlob{id(5)})),
      ProtocolMessage(hello),
      ProtocolMessage(ProtocolMessage::NoOp{Bytes{9, 9, 9}}),
      ProtocolMessage::heartbeat(),
      ProtocolMessage(ChangelistAndRange{cl, LogOffset{1, 2}, LogOffset{5, 6}}),
      ProtocolMessage(UserNotify{"title", "message", UserNotifyAction::DoNothing}),
      ProtocolMessage(ProtocolMessage::LogMessage{LogLevel::Warn, "a warning"}),
      ProtocolMessage(ProtocolMessage::AckChangelist{}),
  };
  for (const auto& m : pms) put("fuzz_wire", 0, encode(m));
  put("fuzz_wire", 1, encode(DaemonMessage{DaemonMessage::Greeting{"secret", Intent::Tail}}));
  put("fuzz_wire", 1,
      encode(DaemonMessage{DaemonMessage::LogMessage{
          std::make_shared<const std::string>("[2024] [INFO] a line")}}));
  std::vector<ConnectionRequest> crs = {
      PrimaryConnection{},
      RequestBrokeredConnection{uuid(1), "user", "tok", HolePunchRequest{SocketAddr::v4({1, 2, 3, 4}, 5)}},
      CompleteBrokeredConnection{uuid(2), HolePunchRequest{}},
      AdvertiseBrokeredConnection{uuid(3), "user", "tok"},
      RequestPairing{"user", "tok", "host",
                     PairInfo{SourceOfTruth::machine(uuid(4)), "docs", {"a", "b/c"}}.serialize().value()},
  };
  for (const auto& m : crs) {
    put("fuzz_wire", 2, encode(m));
    put("fuzz_wire", 19, *handshake_frame(m));
  }
  put("fuzz_wire", 3, encode(BrokeredReply{BrokeredSuccess{hp}}));
  put("fuzz_wire", 4, encode(AdvertiserMessage{NewClient{uuid(5), hp}}));
  put("fuzz_wire", 5, encode(PairingMessage{InformCandidate{"host", "{}"}}));
  put("fuzz_wire", 6, encode(hp));
  put("fuzz_wire", 7, encode(HolePunchRequest{SocketAddr::v4({10, 0, 0, 1}, 80)}));
  put("fuzz_wire", 8, encode(SourceOfTruth::server()));
  put("fuzz_wire", 8, encode(SourceOfTruth::machine(uuid(6))));
  put("fuzz_wire", 10, encode(event(7, -62167219200, 0)));
  put("fuzz_wire", 10, encode(event(8, 253402300799, 999999999)));
  put("fuzz_wire", 11, encode(cl));
  put("fuzz_wire", 12, encode(LogOffset{17, 31}));
  persist::PersistState ps{LogOffset{4, 5}, {}, uuid(10)};
  ps.journal[persist::journal_key(id(1), id(2))] = 3;
  put("fuzz_wire", 13, encode(ps));
  put("fuzz_wire", 14, encode(uuid(11)));
  put("fuzz_wire", 15, encode(*Timestamp::from_unix(1, 500000000)));
  put("fuzz_wire", 16, encode(hello));
  put("fuzz_wire", 17, encode(ChangelistAndRange{cl, LogOffset{}, LogOffset{2, 3}}));
  put("fuzz_wire", 18, encode(SocketAddr::v6({}, 7)));

  // ---- fuzz_blob_path.
  put("fuzz_blob_path", 0, Blob::header_bytes(Header{true, false, false}, Bytes{'a', 'b'}).bytes);
  put("fuzz_blob_path", 0,
      Blob::indirect_bytes(Header{false, false, true}, {id(1), id(2)}).bytes);
  put_text("fuzz_blob_path", 0, "chunkb");
  put_text("fuzz_blob_path", 0, "d");
  put_text("fuzz_blob_path", 0, "-");
  put("fuzz_blob_path", 1, wpath::path_to_bytes("a/b/c.txt"));
  put("fuzz_blob_path", 1, wpath::path_to_bytes("/abs/../x"));
  put("fuzz_blob_path", 1, wpath::path_to_bytes(""));
  put_text("fuzz_blob_path", 2, "2023-11-14T22:13:20.123456789Z");
  put_text("fuzz_blob_path", 2, "1999-12-31 23:59:60+05:30");
  put_text("fuzz_blob_path", 2, "0000-01-01T00:00:00Z");
  put_text("fuzz_blob_path", 3, "server");
  put_text("fuzz_blob_path", 3, uuid(1).to_string());
  put_text("fuzz_blob_path", 4, "/home/a/../docs/./x");
  {
    compress::SnappyDecorator d;
    Bytes c = {'h', 'e', 'l', 'l', 'o', 'h', 'e', 'l', 'l', 'o'};
    d.decorate_chunk(c, "p", 0);
    put("fuzz_blob_path", 5, c);
    crypt::Key k{};
    for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i);
    crypt::CryptFs cf(k);
    Bytes s = {'s', 'e', 'c', 'r', 'e', 't'};
    cf.decorate_chunk(s, "p", 1);
    put("fuzz_blob_path", 6, s);
  }

  // ---- fuzz_pairinfo (no selector).
  put_raw("fuzz_pairinfo", PairInfo{SourceOfTruth::server(), "docs", {"x", "y"}}.serialize().value());
  put_raw("fuzz_pairinfo", PairInfo{SourceOfTruth::machine(uuid(3)), "", {}}.serialize().value());
  put_raw("fuzz_pairinfo", R"(["server","f",["a"]])");

  // ---- fuzz_config.
  config::UserConfig uc;
  uc.credentials = {"user1", "tok", std::string("pass")};
  uc.prop.host = "relay.example";
  uc.prop.port = 8443;
  uc.prop.log_level = "info";
  uc.prop.source_of_truth = SourceOfTruth::machine(uuid(1));
  uc.unique_id = uuid(2);
  uc.sync.push_back(config::Sync{"/home/u/docs", config::Mode::PushPull, "docs", {"tmp", "a/b"}});
  uc.sync.push_back(config::Sync{"/srv/x", config::Mode::Pull, "default", {}});
  uc.routes[uuid(3)] = config::Route{"10.0.0.2", 9000, true};
  put_text("fuzz_config", 0, *uc.to_toml());
  config::SetupDetail sd{true, false, std::string("pw")};
  put_text("fuzz_config", 1, *config::to_toml(sd));
  put_text("fuzz_config", 2, *config::write_json_text(uc.credentials));
  put_text("fuzz_config", 3, *config::write_json_text(uc.prop));
  put_text("fuzz_config", 4, *config::write_json_text(uc.sync[0]));
  put_text("fuzz_config", 5, *config::write_json_text(sd));
  put_text("fuzz_config", 6, *config::write_json_text(config::Mode(config::Mode::Pull)));
  put_text("fuzz_config", 7, R"({"source_of_truth":"server"})");
  put_text("fuzz_config", 8, R"({"user_id":"u","config":{"source_of_truth":"server"}})");
  put_text("fuzz_config", 9, "user@host:/path/to/dir");
  put_text("fuzz_config", 9, "dovranel://folder");
  put_text("fuzz_config", 10, R"({"a":[1,2,{"b":null}],"c":"\u00e9"})");

  // ---- fuzz_kv_store: journal pages as the store writes them.
  Bytes journal_pages;
  {
    async_util::Runtime rt(1);
    auto kv = std::make_shared<db_server::InMemoryKvStore>();
    db_server::KvToLog log(kv);
    auto ns = std::make_shared<const Namespace>(Namespace{"user", "folder"});
    std::vector<Event> evs;
    for (int i = 0; i < 6; ++i) evs.push_back(event(static_cast<uint8_t>(i), 1700000000 + i, 0));
    rt.block_on([&]() -> async_util::awaitable<void> {
      (void)co_await log.batch_write(ns, evs);
      Bytes seed;
      for (uint64_t p = 0;; ++p) {
        auto v = co_await kv->get("log/" + db_server::namespace_key(*ns) + "/" + std::to_string(p));
        if (!v) break;
        seed.push_back(static_cast<uint8_t>(v->size()));
        seed.push_back(static_cast<uint8_t>(v->size() >> 8));
        seed.insert(seed.end(), v->begin(), v->end());
      }
      put("fuzz_kv_store", 0, seed);
      journal_pages = seed;
    });
  }
  put_text("fuzz_kv_store", 1, "blob/user/folder/ab/0123-00");
  put_text("fuzz_kv_store", 1, "a//b/../%x");
  put_text("fuzz_kv_store", 2, "some blob bytes");

  // ---- fuzz_kv_store: a root's state file as it is saved.
  {
    const fsys::path dir = fsys::temp_directory_path() / ("dovranel-seeds-" + uuid(20).to_string());
    for (const auto& st : {ps, persist::PersistState{LogOffset{}, {}, uuid(12)}}) {
      if (!persist::save_state_blocking(dir / "state", st).ok()) return 1;
      std::ifstream f(dir / "state", std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      put_text("fuzz_kv_store", 4, bytes);
    }
    fsys::remove_all(dir);
  }
  put("fuzz_kv_store", 3, journal_pages);  // the same pages as files of the disk store

  // ---- fuzz_config: daemon.toml and the arguments of `sync` (NUL-separated).
  put_text("fuzz_config", 11,
           *config::to_toml(config::LockfileData{4242, 40001, uuid(13).to_string()}));
  put_text("fuzz_config", 12, std::string_view("/home/u/a\0/home/u/b\0--mode\0pull", 31));
  put_text("fuzz_config", 12, std::string_view("folder\0user@host:/srv/x", 23));
  put_text("fuzz_config", 12, "dovranel://docs");
  // ---- fuzz_config: the install information sent to another machine.
  put_text("fuzz_config", 13,
           *remote::encode_install_info(
               remote::RemoteInstallInfo{uc.sync[0], uc.credentials, uc.prop, sd}));

  // ---- fuzz_connection. Selector: part in the low three bits, read-size seed above them.
  {
    auto frames = [](const auto& messages) {
      Bytes s;
      for (const auto& m : messages) {
        Bytes f = *handshake_frame(m);
        s.insert(s.end(), f.begin(), f.end());
      }
      return s;
    };
    for (uint8_t seed : {0, 5, 31}) {
      const auto sel = [seed](uint8_t part) { return static_cast<uint8_t>(seed << 3 | part); };
      put("fuzz_connection", sel(0), frames(crs));
      put("fuzz_connection", sel(1),
          frames(std::vector<BrokeredReply>{BrokeredFailure{}, BrokeredSuccess{hp}}));
      put("fuzz_connection", sel(2),
          frames(std::vector<AdvertiserMessage>{AdvertiserKeepAlive{}, NewClient{uuid(5), hp}}));
      put("fuzz_connection", sel(3),
          frames(std::vector<PairingMessage>{KeepAlive{}, InformCandidate{"host", "{}"},
                                             AcceptCandidate{"h"}, InformAccepted{"h"},
                                             InformWaiting{}}));
    }
    // Sealed frames: a count, then u16 little-endian lengths and plaintexts; a raw tail.
    auto records = [](const auto& messages, ByteView tail) {
      Bytes s;
      s.push_back(static_cast<uint8_t>(messages.size()));
      for (const auto& m : messages) {
        Bytes b = encode(m);
        s.push_back(static_cast<uint8_t>(b.size()));
        s.push_back(static_cast<uint8_t>(b.size() >> 8));
        s.insert(s.end(), b.begin(), b.end());
      }
      s.insert(s.end(), tail.begin(), tail.end());
      return s;
    };
    const std::vector<DaemonMessage> dms = {
        DaemonMessage{DaemonMessage::Greeting{"secret", Intent::Tail}},
        DaemonMessage::heartbeat(),
        DaemonMessage{DaemonMessage::LogMessage{
            std::make_shared<const std::string>("[2024] [INFO] a line")}},
        DaemonMessage{DaemonMessage::AckGreeting{}},
    };
    const Bytes no_tail;
    const Bytes cut_frame = {0, 0, 1, 0, 1, 2, 3};
    const Bytes huge_frame = {0x7f, 0xff, 0xff, 0xff};
    put("fuzz_connection", 4, records(pms, no_tail));
    put("fuzz_connection", 3 << 3 | 4, records(pms, cut_frame));
    put("fuzz_connection", 31 << 3 | 4, records(pms, huge_frame));
    put("fuzz_connection", 5, records(dms, no_tail));
    put("fuzz_connection", 9 << 3 | 5, records(dms, cut_frame));
    put("fuzz_connection", 6, records(pms, cut_frame));
    put("fuzz_connection", 7, records(dms, huge_frame));
    // Large messages (the length 0xffff and a size byte), then a frame cut off after its length.
    const Bytes large = {2, 0xff, 0xff, 0, 0xff, 0xff, 40, 0x00, 0x40, 0x00, 0x00, 1, 2};
    put("fuzz_connection", 4, large);
    put("fuzz_connection", 2 << 3 | 5, large);
  }
  std::printf("seeds written to %s\n", root.c_str());
  return 0;
}
