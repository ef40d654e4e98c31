// What a machine reads back from its own disk: the journal pages and chunked blobs a source of
// truth keeps in its key-value store, read back from a store whose values are the fuzz input (a
// damaged or hostile disk), in memory and as files of the disk store; the escaping of keys into
// file names; and a root's state file. The first input byte picks the part.
//
// Journal (parts 0 and 3, in memory and on disk): the rest of the input is a run of pages, each a
// u16 little-endian length and that many bytes, stored as pages 0, 1, ... of one namespace (and
// what is left over as the namespace's page offset). Properties: no fault, no endless reading; a
// failed read fails the same way when repeated; the events read, written again to a fresh store,
// read back equal; appending to the damaged journal does not fault and leaves it readable.
//
// State file (part 4): the rest of the input is the file. Properties: a file that loads is saved
// again to a file that loads to an equal state; a file that is there never loads as "no state".
//
// Keys: the rest of the input is a key. Properties: the file name has no empty, "." or ".."
// component, none longer than a file name may be, and is relative; it unescapes to exactly the
// key, unless a component too long once escaped is named by its digest.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/async_util.h"
#include "storage/db_server.h"
#include "fuzz_util.h"
#include "storage/persist.h"

using namespace dovranel;
using namespace dovranel::db_server;
using async_util::awaitable;

namespace {

async_util::Runtime& runtime() {
  static async_util::Runtime* rt = new async_util::Runtime(1);
  return *rt;
}

const NamespaceRef& the_ns() {
  static const NamespaceRef ns = std::make_shared<const Namespace>(Namespace{"user", "folder"});
  return ns;
}

std::string page_key(uint64_t n) { return "log/" + namespace_key(*the_ns()) + "/" + std::to_string(n); }

// Reads the whole journal; stops at the first error (after checking it repeats).
awaitable<std::vector<Event>> read_all(KvStorePtr kv, std::optional<std::string>* error) {
  KvToLog log(kv);
  auto reader = co_await log.read(the_ns());
  if (!reader.ok()) fuzz::fail("read() failed");
  std::vector<Event> events;
  for (int i = 0; i < 100000; ++i) {
    auto next = co_await (*reader)->next(db::Block::No);
    if (!next.ok()) {
      auto again = co_await (*reader)->next(db::Block::No);
      if (again.ok() || again.error().text() != next.error().text()) {
        fuzz::fail("a failed journal read does not fail the same way again");
      }
      if (error) *error = next.error().text();
      co_return events;
    }
    if (!next->has_value()) co_return events;
    events.push_back(std::move(**next));
  }
  fuzz::fail("journal reader does not reach an end");
}

// A directory for the files of one input, removed with them afterwards. In memory where the
// machine has a memory file system, so that the flushes of the disk store cost nothing.
class ScratchDir {
 public:
  ScratchDir() {
    std::error_code ec;
    std::filesystem::path base = "/dev/shm";
    if (!std::filesystem::is_directory(base, ec)) base = std::filesystem::temp_directory_path();
    std::string tmpl = (base / "dovranel-fuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) fuzz::fail("cannot make a scratch directory");
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& p, ByteView bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!f) fuzz::fail("cannot write " + p.string());
}

void journal(ByteView in, bool on_disk) {
  std::optional<ScratchDir> dir;
  std::shared_ptr<KvStore> kv;
  if (on_disk) {
    dir.emplace();
    kv = std::make_shared<DiskKvStore>(dir->path() / "db");
  } else {
    kv = std::make_shared<InMemoryKvStore>();
  }
  size_t pos = 0;
  uint64_t pages = 0;
  std::vector<std::pair<std::string, SharedBytes>> values;
  while (pos + 2 <= in.size() && pages < 16) {
    size_t n = in[pos] | (size_t{in[pos + 1]} << 8);
    pos += 2;
    n = std::min(n, in.size() - pos);
    values.emplace_back(page_key(pages++), SharedBytes::copy_of(in.subspan(pos, n)));
    pos += n;
  }
  if (pos < in.size()) {
    values.emplace_back("log/" + namespace_key(*the_ns()) + "/page_offset",
                        SharedBytes::copy_of(in.subspan(pos)));
  }
  if (on_disk) {
    // The files as they lie on the disk, written past the store.
    const auto& disk = static_cast<const DiskKvStore&>(*kv);
    for (auto& [k, v] : values) write_file(disk.key_path(k), v);
  }
  runtime().block_on([&]() -> awaitable<void> {
    if (!on_disk) {
      for (auto& [k, v] : values) co_await kv->set(k, v);
    }
    std::optional<std::string> error;
    std::vector<Event> events = co_await read_all(kv, &error);

    // The events read are written again to a fresh store and read back.
    if (!events.empty()) {
      auto fresh = std::make_shared<InMemoryKvStore>();
      KvToLog log(fresh);
      Status s = co_await log.batch_write(the_ns(), events);
      if (!s.ok()) fuzz::fail("batch_write to a fresh store failed: " + s.error().text());
      std::optional<std::string> error2;
      std::vector<Event> back = co_await read_all(fresh, &error2);
      if (error2) fuzz::fail("rewritten journal fails to read: " + *error2);
      fuzz::check(back == events, "rewritten journal reads back different events");
    }

    // Appending to the damaged journal.
    KvToLog log(kv);
    Event e;
    std::vector<Event> one(1, e);
    (void)co_await log.batch_write(the_ns(), std::move(one));
    (void)co_await read_all(kv, nullptr);
  });
}

void state_file(ByteView in) {
  ScratchDir dir;
  const std::filesystem::path file = dir.path() / "state" / "root";
  write_file(file, in);
  Result<std::optional<persist::PersistState>> loaded = persist::load_state_blocking(file);
  if (!loaded.ok()) return;
  if (!loaded->has_value()) fuzz::fail("a state file that is there loads as no state");
  const std::filesystem::path again = dir.path() / "state" / "again";
  Status saved = persist::save_state_blocking(again, **loaded);
  if (!saved.ok()) fuzz::fail("a loaded state does not save: " + saved.error().text());
  Result<std::optional<persist::PersistState>> back = persist::load_state_blocking(again);
  if (!back.ok() || !back->has_value()) fuzz::fail("a saved state does not load");
  fuzz::check(**back == **loaded, "state file round trip changed the state");
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

void key(std::string_view k) {
  std::string name = escape_key(k);
  fuzz::check(!name.empty() && name[0] != '/', "escaped key is empty or absolute");
  std::string back;
  bool hashed = false;  // a component was too long and is named by its digest
  size_t start = 0;
  for (;;) {
    size_t end = name.find('/', start);
    std::string_view comp =
        std::string_view(name).substr(start, end == std::string::npos ? std::string::npos : end - start);
    fuzz::check(!comp.empty() && comp != "." && comp != "..", "escaped key has a bad component");
    fuzz::check(comp.size() <= kMaxNameBytes, "escaped key has a component longer than a name");
    if (comp.starts_with("%h")) {
      // A component too long once escaped is named by the digest of its escaped form.
      fuzz::check(comp.size() == 66, "digest component of another length");
      for (char c : comp.substr(2)) fuzz::check(hex_digit(c) >= 0, "digest component not hex");
      hashed = true;
      if (end == std::string::npos) break;
      start = end + 1;
      continue;
    }
    for (size_t i = 0; i < comp.size(); ++i) {
      char c = comp[i];
      if (c == '%') {
        if (comp.size() == 1) break;  // the empty key
        if (i + 2 >= comp.size()) fuzz::fail("escape cut off");
        int a = hex_digit(comp[i + 1]), b = hex_digit(comp[i + 2]);
        fuzz::check(a >= 0 && b >= 0, "bad escape digits");
        back.push_back(static_cast<char>(a * 16 + b));
        i += 2;
      } else {
        fuzz::check((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '_',
                    "unescaped byte outside the kept set");
        back.push_back(c);
      }
    }
    if (end == std::string::npos) break;
    back.push_back('/');
    start = end + 1;
  }
  if (hashed) {
    fuzz::check(escape_key(k) == name, "escaping a long key is not repeatable");
  } else if (!(k.empty() && name == "%")) {
    fuzz::check(back == k, "escaped key does not unescape to the key");
  }
}

void blob(ByteView in) {
  auto kv = std::make_shared<InMemoryKvStore>();
  KvToBlob blobs(kv);
  Id id = Id::hash(in);
  runtime().block_on([&]() -> awaitable<void> {
    BlobBytes b{SharedBytes::copy_of(in), id};
    Id saved = co_await blobs.save(the_ns(), b);
    fuzz::check(saved == id, "save returned another id");
    auto loaded = co_await blobs.try_load(the_ns(), id);
    fuzz::check(loaded && loaded->bytes == b.bytes, "saved blob does not load back");
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const ByteView in(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0: journal(in, false); break;
    case 1: key(std::string_view(reinterpret_cast<const char*>(in.data()), in.size())); break;
    case 2: blob(in); break;
    case 3: journal(in, true); break;
    case 4: state_file(in); break;
  }
  return 0;
}
