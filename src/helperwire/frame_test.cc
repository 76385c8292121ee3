/*
 * Checks framing over a connected socket pair: one end supplies raw bytes or a framer's output,
 * the other is read through a Framer. The cases cover the body limits in both directions, a line
 * that overflows the buffer, frames split across writes, end of stream, a deadline, reuse of a
 * buffered reader and the control character check. Reader failures are matched with Is, because
 * ReadFrame joins them to errInvalidFrame; a refused size gives errInvalidFrame alone and is
 * compared directly.
 */
#include "helperwire/frame.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/socket.h"
#include "operation/streamio.h"

namespace helperwire {
namespace {

using base::Is;

// Two connected sockets, with a thread that may feed far while the test reads near. Send may be
// called once per Pipe, since assigning to a thread that is still joinable ends the program.
struct Pipe {
  Pipe() {
    auto conns = base::SocketConnPair();
    EXPECT_TRUE(conns.ok());
    near = std::move(conns->first);
    far = std::move(conns->second);
  }
  // Writes bytes from another thread, so that frames larger than the socket buffer get through.
  void Send(std::string bytes) {
    writer = std::thread([this, b = std::move(bytes)] { EXPECT_FALSE(streamio::WriteAll(far.get(), b)); });
  }
  ~Pipe() {
    // Joined here because the thread uses far, which is destroyed after this body.
    if (writer.joinable()) writer.join();
  }
  std::unique_ptr<base::SocketConn> near, far;
  std::thread writer;
};

TEST(FrameTest, BodySizeLimitsWhenReading) {
  struct Case {
    const char* name;
    size_t body;
    bool ok;
  };
  const Case cases[] = {
      {"one byte", 1, true},
      {"at the limit", maxFrameBodyBytes, true},
      {"one over the limit", maxFrameBodyBytes + 1, false},
      {"only the line feed", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe p;
    auto framer = NewFramer(p.near.get(), p.near.get());
    // A frame of the right size follows, to show that the refused one was consumed whole.
    p.Send(std::string(c.body, 'a') + "\n{}\n");
    auto got = framer->ReadFrame();
    if (c.ok) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(got->size(), c.body);
    } else {
      EXPECT_EQ(got.error(), errInvalidFrame());
    }
    auto next = framer->ReadFrame();
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(*next, "{}");
  }
}

TEST(FrameTest, BodySizeLimitsWhenWriting) {
  Pipe p;
  auto framer = NewFramer(p.near.get(), p.near.get());
  EXPECT_EQ(framer->WriteFrame(""), errInvalidFrame());
  EXPECT_EQ(framer->WriteFrame(std::string(maxFrameBodyBytes + 1, 'a')), errInvalidFrame());
  // Nothing was written by the refused frames.
  std::thread writer([&] { EXPECT_FALSE(framer->WriteFrame(std::string(maxFrameBodyBytes, 'b'))); });
  // The writer thread may block until this side drains the socket, so the read comes before the
  // join.
  auto reader = NewFramer(p.far.get(), p.far.get());
  auto got = reader->ReadFrame();
  writer.join();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, std::string(maxFrameBodyBytes, 'b'));
}

TEST(FrameTest, LineLongerThanTheBufferIsRefusedWithTheReaderError) {
  Pipe p;
  auto framer = NewFramer(p.near.get(), p.near.get());
  // The 266242 letters fill the buffer exactly, so ReadSlice gives up before it sees the line
  // feed.
  p.Send(std::string(frameReaderBytes, 'a') + "\n");
  auto got = framer->ReadFrame();
  EXPECT_TRUE(Is(got.error(), errInvalidFrame()));
  EXPECT_TRUE(Is(got.error(), errFrameBufferFull()));
}

TEST(FrameTest, FramesBackToBackAndSplitAcrossReads) {
  Pipe p;
  auto framer = NewFramer(p.near.get(), p.near.get());
  // The first frame takes 8 of these 12 bytes, which leaves 4 for the next.
  ASSERT_FALSE(streamio::WriteAll(p.far.get(), "{\"a\":1}\n{\"b\""));
  auto first = framer->ReadFrame();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, "{\"a\":1}");
  // The start of the second frame stayed buffered; its end arrives in a later write.
  EXPECT_EQ(framer->reader()->Buffered(), 4u);
  ASSERT_FALSE(streamio::WriteAll(p.far.get(), ":2}\n"));
  auto second = framer->ReadFrame();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, "{\"b\":2}");
}

TEST(FrameTest, EndOfStreamBeforeTheLineFeed) {
  Pipe p;
  auto framer = NewFramer(p.near.get(), p.near.get());
  ASSERT_FALSE(streamio::WriteAll(p.far.get(), "{\"status\":\"ready\""));
  ASSERT_FALSE(p.far->Close());
  auto got = framer->ReadFrame();
  EXPECT_TRUE(Is(got.error(), errInvalidFrame()));
  EXPECT_TRUE(Is(got.error(), base::ErrEOF()));
}

TEST(FrameTest, ReaderDeadlineEndsTheRead) {
  Pipe p;
  auto framer = NewFramer(p.near.get(), p.near.get());
  // Nothing is sent, so only the deadline can end this read.
  ASSERT_FALSE(p.near->SetDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
  auto got = framer->ReadFrame();
  EXPECT_TRUE(Is(got.error(), errInvalidFrame()));
  EXPECT_TRUE(Is(got.error(), base::ErrDeadlineExceeded()));
}

TEST(FrameTest, ExistingBufferedReaderIsReused) {
  Pipe p;
  BufferedReader big(p.near.get(), frameReaderBytes);
  // Far below frameReaderBytes, so it could not hold a full frame and gets wrapped.
  BufferedReader small(p.near.get(), 16);
  EXPECT_EQ(NewFramer(&big, p.near.get())->reader(), &big);
  // The framer is kept in a variable because it owns the reader examined below.
  auto wrapped = NewFramer(&small, p.near.get());
  EXPECT_NE(wrapped->reader(), &small);
  EXPECT_EQ(wrapped->reader()->Size(), frameReaderBytes);
}

TEST(FrameTest, UnsafeInstallerControlCharacters) {
  struct Case {
    std::string text;
    bool unsafe;
  };
  // The explicit length 4 keeps the NUL, at which a plain literal would end. The non-ASCII
  // characters pass because their bytes are all 0x80 or above.
  const Case cases[] = {
      {"plain text", false},
      {"tab\tline\nreturn\r", false},
      {"non-ASCII \xc3\xa9\xe2\x80\xa8", false},
      {std::string("nul\0", 4), true},
      {"bell\a", true},
      {"escape\x1b[0m", true},
      {"delete\x7f", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(containsUnsafeInstallerControl(c.text), c.unsafe);
  }
}

}  // namespace
}  // namespace helperwire
