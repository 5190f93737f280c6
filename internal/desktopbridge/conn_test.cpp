/*
 * Tests Conn over a connected pair of non-blocking Unix stream sockets. A message sent on one end
 * arrives equal on the other, and concurrent senders never interleave their lines. The reader's
 * framing handles CR LF, a last line with no line feed and the 16384-byte limit. Close wakes a
 * blocked Receive and makes later use fail, and a writer whose peer stops reading times out. Each
 * test builds its own Pair, and the raw descriptor of end b lets a test put bytes on the wire that
 * never pass through encoding.
 */
#include "internal/desktopbridge/conn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <thread>

namespace kelvor::desktopbridge {
namespace {

// Two connected ends, the way both pipe ends are set up (non-blocking stream sockets).
struct Pair {
  std::shared_ptr<Conn> a, b;
  // The same descriptor that b wraps, so bytes sent on it reach a's Receive without going through
  // encodeMessage.
  int rawB = -1;
  Pair() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
    a = NewConn(sv[0]);
    b = NewConn(sv[1]);
    rawB = sv[1];
  }
  // Retries until every byte is accepted: on a full non-blocking socket send returns no bytes and
  // the loop tries again, so it depends on the other end draining the stream.
  void writeRaw(const std::string& s) const {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(rawB, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n > 0) off += static_cast<size_t>(n);
    }
  }
};

TEST(DesktopConn, SendAndReceive) {
  Pair p;
  // The '&' and the line feed inside the body must come back unchanged, and the escaped line feed
  // must not split the frame.
  Message m{"notify", "n-1", "Title & more", "line1\nline2", "inbox"};
  ASSERT_FALSE(p.a->Send(m));
  auto got = p.b->Receive();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, m);

  // An invalid message is refused before anything is written.
  Error err = p.a->Send(Message{"notify", "", "t", "b", "open"});
  EXPECT_TRUE(err.sameAs(kInvalidMessage()));
  // The refused send left nothing on the stream, so the next message received is this one.
  ASSERT_FALSE(p.a->Send(Message{"ready"}));
  EXPECT_EQ(p.b->Receive()->Kind, "ready");
}

TEST(DesktopConn, ConcurrentSendsStayWhole) {
  Pair p;
  // 4 threads times 50 sends gives 200 messages of about 3000 bytes each.
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string id = std::to_string(t) + "-" + std::to_string(i);
        // The body letter marks the thread: thread 2 sends 3000 'c'.
        EXPECT_FALSE(p.a->Send(Message{"notify", id, id, std::string(3000, 'a' + t), "inbox"}));
      }
    });
  }
  std::set<std::string> seen;
  // Reads while the senders are still running, so they are not left waiting on a full socket
  // buffer.
  for (int n = 0; n < kThreads * kEach; ++n) {
    auto got = p.b->Receive();
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->Title, got->ID);
    // ID "2-17" starts with '2', so the body must be 3000 'c'. Bytes from two sends mixed into one
    // line would break this.
    EXPECT_EQ(got->Body, std::string(3000, got->ID[0] - '0' + 'a'));
    seen.insert(got->ID);
  }
  for (auto& s : senders) s.join();
  // 200 distinct IDs show that no message was lost or delivered twice.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
}

TEST(DesktopConn, LineFraming) {
  std::string longOK = R"({"kind":"open","id":"x","pad":")";
  // The pad is sized so the whole object is 16383 bytes, closing quote and brace included. With
  // its line feed it is exactly kMaxLine.
  longOK += std::string(16383 - longOK.size() - 2, 'p') + "\"}";
  ASSERT_EQ(longOK.size(), 16383u);
  std::string tooLong = R"({"kind":"open","pad":")";
  // One byte more: 16384 bytes before the line feed, so the line plus its line feed exceeds
  // kMaxLine.
  tooLong += std::string(16384 - tooLong.size() - 2, 'p') + "\"}";
  ASSERT_EQ(tooLong.size(), 16384u);
  // In "invalid kind" the bad first line ends the stream with kInvalidMessage, and the valid
  // second line is never delivered.
  struct Case {
    const char* name;
    std::string wire;
    std::vector<std::string> kinds;  // messages received in order
    Error end;                       // the error that ends the stream
  } cases[] = {
      {"crlf", "{\"kind\":\"open\"}\r\n", {"open"}, kFileClosed()},
      {"last line without line feed",
       "{\"kind\":\"open\"}\n{\"kind\":\"quit\"}",
       {"open", "quit"},
       kFileClosed()},
      {"16383 bytes and line feed", longOK + "\n", {"open"}, kFileClosed()},
      {"16384 bytes before line feed", tooLong + "\n", {}, kTokenTooLong()},
      {"endless line", std::string(40000, 'x'), {}, kTokenTooLong()},
      {"invalid kind", "{\"kind\":\"shell\"}\n{\"kind\":\"open\"}\n", {}, kInvalidMessage()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    // Writes on its own thread so reading and writing overlap. The shutdown then gives the reader
    // end of stream, which is expected as kFileClosed.
    std::thread writer([&] {
      p.writeRaw(c.wire);
      ::shutdown(p.rawB, SHUT_WR);
    });
    for (const auto& k : c.kinds) {
      auto got = p.a->Receive();
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got->Kind, k);
    }
    auto end = p.a->Receive();
    ASSERT_FALSE(end.ok());
    EXPECT_TRUE(end.error().sameAs(c.end)) << end.error().message();
    p.a->Close();  // unblocks the writer if the reader stopped early
    writer.join();
  }
}

TEST(DesktopConn, CloseEndsWaitingReceiveAndLaterUse) {
  Pair p;
  std::thread closer([&] {
    // The delay lets Receive start waiting before Close runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(p.a->Close());
  });
  auto got = p.a->Receive();  // nothing ever arrives: only Close ends it
  closer.join();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().is(kFileClosed()));
  // After Close, both Send and a second Close report kFileClosed.
  EXPECT_TRUE(p.a->Send(Message{"ready"}).is(kFileClosed()));
  EXPECT_TRUE(p.a->Close().is(kFileClosed()));
  // The other end sees the end of the stream.
  EXPECT_TRUE(p.b->Receive().error().sameAs(kFileClosed()));

  // A Conn built on kInvalidHandle holds no file, and closing it reports the system's
  // invalid-argument error.
  Conn invalid(kInvalidHandle);
  EXPECT_FALSE(invalid.hasFile());
  EXPECT_EQ(invalid.Close().message(), "close: invalid argument");
}

TEST(DesktopConn, WriteTimesOutWhenPeerStopsReading) {
  Pair p;
  // b never reads, so the socket buffer fills and the next write waits until this 100 ms timeout
  // expires.
  p.a->setWriteTimeout(std::chrono::milliseconds(100));
  Message m{"notify", "", "", std::string(8000, 'b'), "inbox"};
  Error err;
  // Sends up to 10000 messages of 8000-byte bodies, more than the buffer can hold, and stops at
  // the first error.
  for (int i = 0; i < 10000 && !err; ++i) err = p.a->Send(m);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.is(kTimeout()));
  // The timeout message names the pipe.
  EXPECT_EQ(err.message(), "write kelvor-desktop-pipe: i/o timeout");
}

}  // namespace
}  // namespace kelvor::desktopbridge
