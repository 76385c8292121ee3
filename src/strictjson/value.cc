// The generic JSON value: read within the nesting limit, written canonically.
#include <string>

#include "strictjson/strictjson.h"

namespace strictjson {

// Tries the JSON kinds one after another and fails if none matches. The out value is assigned just
// before a successful return, so a failed read leaves it as it was. Arrays and objects read their
// children one level deeper: a value at depth kMaximumNesting is still read, one below it is
// refused.
bool Codec<Value>::ReadNested(Reader& r, Value& v, int depth) {
  if (depth > kMaximumNesting) return false;
  if (r.ConsumeNull()) {
    v = Value();
    return true;
  }
  if (bool b; r.ReadBool(b)) {
    v = Value(b);
    return true;
  }
  if (std::string_view lit; r.ReadNumber(lit)) {
    int64_t n = 0;
    // Numbers are held as int64_t, so a literal that ParseIntegerLiteral refuses fails the whole
    // read.
    if (!ParseIntegerLiteral(lit, n)) return false;
    v = Value(n);
    return true;
  }
  if (std::string s; r.ReadString(s)) {
    v = Value(std::move(s));
    return true;
  }
  if (r.BeginArray()) {
    Value::Array a;
    while (r.NextElement()) {
      if (!ReadNested(r, a.emplace_back(), depth + 1)) return false;
    }
    v = Value(std::move(a));
    return true;
  }
  if (r.BeginObject()) {
    Value::Object o;
    std::string_view key;
    while (r.NextKey(key)) {
      // The entry gets its own copy of the key before the nested read; a repeated key would land
      // in the same entry.
      if (!ReadNested(r, o[std::string(key)], depth + 1)) return false;
    }
    v = Value(std::move(o));
    return true;
  }
  return false;
}

void Codec<Value>::Write(Writer& w, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::nullptr_t>) {
          w.Null();
        } else if constexpr (std::is_same_v<X, bool>) {
          w.Bool(x);
        } else if constexpr (std::is_same_v<X, int64_t>) {
          w.Int(x);
        } else if constexpr (std::is_same_v<X, std::string>) {
          w.String(x);
        } else if constexpr (std::is_same_v<X, Value::Array>) {
          w.BeginArray();
          for (const Value& e : x) Write(w, e);
          w.EndArray();
        } else {
          // Members follow the iteration order of Value::Object, so the order of the output
          // depends on that container.
          w.BeginObject();
          for (const auto& [k, e] : x) {
            w.Key(k);
            Write(w, e);
          }
          w.EndObject();
        }
      },
      v.v_);
}

}  // namespace strictjson
