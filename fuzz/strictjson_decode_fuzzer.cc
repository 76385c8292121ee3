// Strict decoding of arbitrary bytes into a record that uses every built-in codec. Whatever
// decodes must encode and decode again to the same record.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "strictjson/strictjson.h"

namespace {

struct Leaf {
  int64_t I = 0;
  uint8_t U8 = 0;
  uint32_t U32 = 0;
  bool B = false;
  std::string S;
  bool operator==(const Leaf&) const = default;
};
constexpr auto JSONFields(const Leaf*) {
  using strictjson::Field;
  return strictjson::Fields(Field("i", &Leaf::I), Field("u8", &Leaf::U8), Field("u32", &Leaf::U32),
                            Field("b", &Leaf::B), Field("s", &Leaf::S, strictjson::OmitEmpty));
}

struct Root {
  Leaf L;
  std::optional<Leaf> O;
  std::optional<std::vector<Leaf>> List;
  std::map<std::string, std::string> M;
  std::optional<uint32_t> N;
  strictjson::Value V;
  strictjson::RawValue R;
  bool operator==(const Root&) const = default;
};
constexpr auto JSONFields(const Root*) {
  using strictjson::Field;
  return strictjson::Fields(Field("l", &Root::L), Field("o", &Root::O), Field("list", &Root::List),
                            Field("m", &Root::M), Field("n", &Root::N, strictjson::OmitEmpty), Field("v", &Root::V),
                            Field("r", &Root::R, strictjson::OmitEmpty));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  (void)strictjson::Scan(raw, strictjson::DefaultMaximumDepth);
  Root root;
  if (strictjson::Decode(raw, &root, strictjson::DefaultMaximumDepth)) return 0;
  const std::string encoded = strictjson::Encode(root);
  Root again;
  // Encoding adds at most one level ("r" null) of depth to what was read.
  if (strictjson::Decode(encoded, &again, strictjson::DefaultMaximumDepth + 1) || !(again == root)) {
    __builtin_trap();
  }
  return 0;
}
