/*
 * Runs the read and write helpers and Fd over a connected local socket pair, closing one end to
 * produce end of stream or a broken pipe.
 */
#include "base/io.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <string>

#include "base/fd.h"

namespace base {
namespace {

struct Pair {
  Fd a, b;
  Pair() {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    a.reset(sv[0]);
    b.reset(sv[1]);
  }
};

TEST(IoTest, ReadFullDistinguishesCleanAndTruncatedEnd) {
  Pair p;
  ASSERT_TRUE(WriteAll(p.a.get(), "abc", 3).ok());
  p.a.reset();
  char buf[8];
  ASSERT_TRUE(ReadFull(p.b.get(), buf, 2).ok());
  EXPECT_EQ(std::string(buf, 2), "ab");
  // Only "c" is left of the three bytes: it is read, then the end comes with got at 1. The next
  // call finds nothing, so got stays 0.
  EXPECT_EQ(ReadFull(p.b.get(), buf, 4).error().Text(), "unexpected EOF");
  EXPECT_EQ(ReadFull(p.b.get(), buf, 1).error().Text(), "EOF");
}

TEST(IoTest, WriteToHungUpPeerIsEpipeNotSignal) {
  Pair p;
  p.b.reset();
  auto st = WriteAll(p.a.get(), "x", 1);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Errno(), EPIPE);
}

TEST(FdTest, MoveTransfersOwnershipAndClosesOnce) {
  Pair p;
  int raw = p.a.get();
  Fd moved(std::move(p.a));
  EXPECT_FALSE(p.a.valid());
  EXPECT_EQ(moved.get(), raw);
  moved.reset();
  // fcntl fails on a closed number, which shows that reset really closed it.
  EXPECT_EQ(fcntl(raw, F_GETFD), -1);
}

}  // namespace
}  // namespace base
