// Frames of the install helper protocol: the JSON text of one message followed by one line feed.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/io.h"
#include "strictjson/strictjson.h"

namespace helperwire {

// Frame bodies (the line feed not counted) are 1 to maxFrameBodyBytes long, in both directions.
inline constexpr size_t maxFrameBodyBytes = 266240;
// The reader's buffer: the body limit, the line feed and one byte more.
inline constexpr size_t frameReaderBytes = maxFrameBodyBytes + 2;

// Every failure of the helper protocol: "privileged updater helper frame is invalid".
const base::Error& errInvalidFrame();
// The reader's buffer filled up without a line feed.
const base::Error& errFrameBufferFull();

// A reader with a fixed buffer; bytes read past a delimiter stay buffered for the next call.
class BufferedReader final : public base::Reader {
 public:
  BufferedReader(base::Reader* source, size_t size);
  BufferedReader(const BufferedReader&) = delete;
  BufferedReader& operator=(const BufferedReader&) = delete;

  size_t Size() const { return size_; }
  size_t Buffered() const { return end_ - start_; }

  // The bytes up to and including the next `delimiter`. On failure (end of stream, a read error,
  // or errFrameBufferFull when the buffer holds no delimiter) the bytes consumed are returned with
  // the error. The view is valid until the next call.
  struct Slice {
    std::string_view bytes;
    base::Error err;
  };
  Slice ReadSlice(char delimiter);

  // Buffered bytes first, then the source.
  base::Result<size_t> Read(char* buf, size_t len) override;

 private:
  base::Error fill();

  base::Reader* source_;
  std::unique_ptr<char[]> buffer_;  // not zero-filled: only bytes read are ever looked at
  size_t size_;
  size_t start_ = 0;
  size_t end_ = 0;
  base::Error err_;  // a source error, reported once the buffered bytes are used up
};

// Reads and writes frames over a byte stream.
class Framer {
 public:
  Framer(base::Reader* reader, base::Writer* writer);
  Framer(const Framer&) = delete;
  Framer& operator=(const Framer&) = delete;

  // Writes body + line feed. A body that is empty or longer than maxFrameBodyBytes gives
  // errInvalidFrame and writes nothing; the error of streamio::WriteAll is passed on unchanged.
  base::Error WriteFrame(std::string_view body);
  // Reads up to and including the next line feed and returns the body. A failing reader gives
  // errInvalidFrame joined with its error; a body outside 1..maxFrameBodyBytes gives
  // errInvalidFrame (the frame is consumed all the same).
  base::Result<std::string> ReadFrame();

  // Writes the compact JSON encoding of value as one frame.
  template <typename T>
  base::Error Write(const T& value) {
    return WriteFrame(strictjson::Encode(value));
  }
  // Reads one frame and decodes it strictly into destination.
  template <typename T>
  base::Error Read(T* destination);

  BufferedReader* reader() const { return reader_; }
  base::Writer* writer() const { return writer_; }

 private:
  std::unique_ptr<BufferedReader> owned_reader_;
  BufferedReader* reader_ = nullptr;
  base::Writer* writer_ = nullptr;
};

// A framer over reader and writer. A reader that already is a BufferedReader of at least
// frameReaderBytes is used directly; any other reader gets a new buffer of that size.
std::unique_ptr<Framer> NewFramer(base::Reader* reader, base::Writer* writer);

// Strict decoding of one frame body (1..maxFrameBodyBytes bytes, nesting limit 64, no undeclared
// key) into destination; any failure, a missing destination included, is errInvalidFrame.
template <typename T>
base::Error Decode(std::string_view raw, T* destination) {
  if (raw.empty() || raw.size() > maxFrameBodyBytes || destination == nullptr) return errInvalidFrame();
  if (strictjson::Decode(raw, destination, strictjson::DefaultMaximumDepth)) return errInvalidFrame();
  return base::Error();
}

template <typename T>
base::Error Framer::Read(T* destination) {
  base::Result<std::string> body = ReadFrame();
  if (!body.ok()) return body.error();
  return Decode(*body, destination);
}

// True when text holds a character below U+0020 other than tab, line feed and carriage return,
// or U+007F.
bool containsUnsafeInstallerControl(std::string_view text);

}  // namespace helperwire
