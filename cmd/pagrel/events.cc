#include "pagrel/events.h"

#include <unistd.h>

#include <array>
#include <charconv>
#include <cmath>

#include "base/fd.h"
#include "strictjson/strictjson.h"

namespace pagrel {

namespace {

// Shortest text that reads back as the same double; integral sizes come out without a fraction.
std::optional<std::string> numberText(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  std::array<char, 64> buf{};
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  if (r.ec != std::errc()) return std::nullopt;
  return std::string(buf.data(), r.ptr);
}

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = base::RetryEintr([&] { return ::write(fd, bytes.data(), bytes.size()); });
    if (n <= 0) return;  // nobody is reading any more; there is no one to tell
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

Event PreparedEvent(std::vector<PageSize> pages) {
  Event e;
  e.name = "prepared";
  e.pages = std::move(pages);
  return e;
}

Event SimpleEvent(std::string_view name) {
  Event e;
  e.name = std::string(name);
  return e;
}

std::optional<std::string> EncodeEvent(const Event& event) {
  std::string out;
  strictjson::Writer w(out);
  w.BeginObject();
  w.Key("event");
  w.String(event.name);
  if (event.code) {
    w.Key("code");
    w.String(*event.code);
  }
  if (event.pages) {
    w.Key("pages");
    w.BeginArray();
    for (const PageSize& page : *event.pages) {
      auto width = numberText(page.width);
      auto height = numberText(page.height);
      if (!width || !height) return std::nullopt;
      w.BeginObject();
      w.Key("width");
      w.Raw(*width);
      w.Key("height");
      w.Raw(*height);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  return out;
}

void Emit(const Event& event) {
  std::optional<std::string> line = EncodeEvent(event);
  if (!line) return;
  line->push_back('\n');
  // One write of the whole line; standard output is not buffered by this program, so the line
  // is out as soon as the call returns.
  writeAll(STDOUT_FILENO, *line);
}

int Fail(std::string_view code) {
  Event e = SimpleEvent("failed");
  e.code = std::string(code);
  Emit(e);
  return 1;
}

}  // namespace pagrel
