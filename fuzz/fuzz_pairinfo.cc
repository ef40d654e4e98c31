// The pairing offer's JSON reader. Properties: no fault; an accepted offer serialises to text
// that reads back to an equal offer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_util.h"
#include "protocol/prot.h"

using namespace dovranel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto p = prot::PairInfo::deserialize(text);
  if (!p.ok()) return 0;
  (void)prot::debug_string(*p);
  auto out = p->serialize();
  if (!out.ok()) return 0;  // texts that are not UTF-8 cannot be written
  auto again = prot::PairInfo::deserialize(*out);
  if (!again.ok()) fuzz::fail("serialised offer does not read back: " + again.error().text());
  fuzz::check(*again == *p, "pair info round trip changed the value");
  return 0;
}
