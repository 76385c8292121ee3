/*
 * Cuts a byte stream into messages that end in a line feed, and writes such messages.
 * BufferedReader keeps unread bytes in the window from start_ to end_ of one fixed buffer; fill()
 * moves that window to the front and extends it, and ReadSlice and Read consume it. Framer adds
 * the body limits on top and copies each body out, because a slice points into the buffer and dies
 * with the next read.
 */
#include "helperwire/frame.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "operation/streamio.h"

namespace helperwire {

const base::Error& errInvalidFrame() {
  static const base::Error err = base::NewError("privileged updater helper frame is invalid");
  return err;
}

const base::Error& errFrameBufferFull() {
  static const base::Error err = base::NewError("frame buffer full");
  return err;
}

namespace {

// A source that claimed success without delivering bytes (or more than asked for).
const base::Error& errNoProgress() {
  static const base::Error err = base::NewError("reader made no progress");
  return err;
}

}  // namespace

BufferedReader::BufferedReader(base::Reader* source, size_t size)
    : source_(source), buffer_(new char[size]), size_(size) {}

// Needs free room behind the window: ReadSlice stops at a full one before calling, and Read calls
// with an empty one.
base::Error BufferedReader::fill() {
  if (start_ > 0) {
    std::memmove(buffer_.get(), buffer_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (!source_) return base::ErrEOF();
  auto n = source_->Read(buffer_.get() + end_, size_ - end_);
  if (!n.ok()) return n.error();
  // Zero bytes would keep ReadSlice looping, and a count above the room left would push end_ past
  // the buffer.
  if (*n == 0 || *n > size_ - end_) return errNoProgress();
  end_ += *n;
  return base::Error();
}

BufferedReader::Slice BufferedReader::ReadSlice(char delimiter) {
  size_t searched = 0;  // bytes after start_ known to hold no delimiter
  for (;;) {
    const char* from = buffer_.get() + start_ + searched;
    if (const void* hit = std::memchr(from, delimiter, end_ - start_ - searched)) {
      size_t stop = static_cast<size_t>(static_cast<const char*>(hit) - buffer_.get()) + 1;
      Slice s{std::string_view(buffer_.get() + start_, stop - start_), base::Error()};
      start_ = stop;
      return s;
    }
    // Counted from start_, so it stays right when fill() moves the window, and bytes already
    // searched are not scanned again.
    searched = end_ - start_;
    if (err_) {
      Slice s{std::string_view(buffer_.get() + start_, end_ - start_), std::exchange(err_, base::Error())};
      start_ = end_;
      return s;
    }
    // With a buffer of frameReaderBytes (266242), a body of 266241 still fits with its line feed
    // and is consumed whole; 266242 bytes without one end here, and the rest of the line stays
    // unread.
    if (end_ - start_ == size_) {
      Slice s{std::string_view(buffer_.get() + start_, end_ - start_), errFrameBufferFull()};
      start_ = end_;
      return s;
    }
    err_ = fill();
  }
}

base::Result<size_t> BufferedReader::Read(char* buf, size_t len) {
  if (len == 0) return size_t{0};
  if (start_ == end_) {
    if (err_) return std::exchange(err_, base::Error());
    if (!source_) return base::ErrEOF();
    // Large reads bypass the buffer.
    if (len >= size_) return source_->Read(buf, len);
    start_ = end_ = 0;
    if (base::Error err = fill()) return err;
  }
  size_t n = std::min(len, end_ - start_);
  std::memcpy(buf, buffer_.get() + start_, n);
  start_ += n;
  return n;
}

Framer::Framer(base::Reader* reader, base::Writer* writer) : writer_(writer) {
  // The caller keeps ownership of a reused reader, so it must outlive the framer.
  if (auto* buffered = dynamic_cast<BufferedReader*>(reader); buffered && buffered->Size() >= frameReaderBytes) {
    reader_ = buffered;
  } else if (reader) {
    owned_reader_ = std::make_unique<BufferedReader>(reader, frameReaderBytes);
    reader_ = owned_reader_.get();
  }
}

std::unique_ptr<Framer> NewFramer(base::Reader* reader, base::Writer* writer) {
  return std::make_unique<Framer>(reader, writer);
}

base::Error Framer::WriteFrame(std::string_view body) {
  if (!writer_) return errInvalidFrame();
  if (body.empty() || body.size() > maxFrameBodyBytes) return errInvalidFrame();
  std::string frame;
  frame.reserve(body.size() + 1);
  frame.append(body);
  frame.push_back('\n');
  return streamio::WriteAll(writer_, frame);
}

base::Result<std::string> Framer::ReadFrame() {
  if (!reader_) return errInvalidFrame();
  BufferedReader::Slice slice = reader_->ReadSlice('\n');
  if (slice.err) return base::Join({errInvalidFrame(), slice.err});
  // A slice without an error ends in the line feed, so the subtraction cannot wrap; a lone line
  // feed leaves an empty body, refused below.
  std::string_view body = slice.bytes.substr(0, slice.bytes.size() - 1);
  if (body.empty() || body.size() > maxFrameBodyBytes) return errInvalidFrame();
  return std::string(body);
}

bool containsUnsafeInstallerControl(std::string_view text) {
  // As signed char, bytes from 0x80 up would be negative and count as below 0x20.
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f) return true;
  }
  return false;
}

}  // namespace helperwire
