/*
 * Reads the terminal's current settings, changes just the speed for both directions and writes
 * them back, so its other modes stay as they were.
 */
#include "nmea/line_speed.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>

namespace kestrav {

int set_line_speed(int fd, uint32_t rate) {
  struct termios2 settings {};
  if (::ioctl(fd, TCGETS2, &settings) != 0) return errno;
  // The input speed has its own bits, IBSHIFT higher; old codes left in either place would mix
  // with BOTHER.
  settings.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
  settings.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  settings.c_ispeed = rate;
  settings.c_ospeed = rate;
  if (::ioctl(fd, TCSETS2, &settings) != 0) return errno;
  return 0;
}

}  // namespace kestrav
