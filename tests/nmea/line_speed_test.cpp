/*
 * Sets a line speed on one end of a pseudo-terminal, then reads it back with TCGETS2, which
 * reports speeds as plain numbers; a pipe shows the answer for a descriptor that has no line
 * settings.
 */
#include "nmea/line_speed.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>

namespace kestrav {
namespace {

TEST(LineSpeedTest, APseudoTerminalTakesAnyRate) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int port = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(port, 0);
  // Rates with a B constant, the fast ones of AIS multiplexers, and one without any constant.
  for (const uint32_t rate : {4800u, 38400u, 460800u, 921600u, 250000u}) {
    SCOPED_TRACE(rate);
    EXPECT_EQ(set_line_speed(port, rate), 0);
    // termios2 holds both directions as integers, so 250000, which has no B constant, can be
    // compared directly.
    struct termios2 settings {};
    ASSERT_EQ(::ioctl(port, TCGETS2, &settings), 0);
    EXPECT_EQ(settings.c_ospeed, rate);
    EXPECT_EQ(settings.c_ispeed, rate);
  }
  ::close(port);
  ::close(master);
}

TEST(LineSpeedTest, ADescriptorThatIsNoTerminalIsRefused) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  // The error comes back as the errno value itself, not as -1.
  EXPECT_EQ(set_line_speed(pipe_ends[0], 9600), ENOTTY);
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
}

}  // namespace
}  // namespace kestrav
