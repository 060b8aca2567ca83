// Setting a terminal's line speed to any rate the kernel takes. The B constants of <termios.h>
// name a fixed list of rates; termios2 with BOTHER takes the rate itself (460800 and 921600 of AIS
// multiplexers, or any other), and it is kept apart because its kernel header cannot be included
// beside <termios.h>.
#pragma once

#include <cstdint>

namespace kestrav {

// Sets the input and output speed of the open terminal fd to rate. Gives 0, or the errno value of
// the refusal.
int set_line_speed(int fd, uint32_t rate);

}  // namespace kestrav
