// Fuzz target for the decoder of etcd's range replies, which reads bytes a
// network peer sent: any bytes must be decoded or refused without a crash or
// a read outside them, and what is decoded must fit in what was sent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "plugin/store/detail.h"

namespace sd = orvane::store_detail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  sd::RangePage page;
  if (!sd::decodeRangeResponse(in, page)) return 0;
  std::size_t bytes = 0;
  for (const sd::KeyValue& kv : page.kvs) bytes += kv.key.size() + kv.value.size() + 2;
  // Each entry takes at least its tag and length byte besides its bytes.
  if (bytes > size) std::abort();
  return 0;
}
