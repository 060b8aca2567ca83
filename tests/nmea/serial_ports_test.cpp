#include "nmea/serial_ports.h"

#include <gtest/gtest.h>

#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace kestrav {
namespace {

// The machine's own ports: the enumeration must succeed and give device paths that exist.
TEST(SerialPorts, ListsExistingCharacterDevices) {
  auto ports = enumerate_serial_ports();
  ASSERT_TRUE(ports.ok()) << ports.error().message();
  for (const std::string& name : ports.value()) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(name.starts_with("/dev/"));
    struct stat info {};
    ASSERT_EQ(::stat(name.c_str(), &info), 0);
    EXPECT_TRUE(S_ISCHR(info.st_mode));
    // Parallel ports are never offered as serial ports.
    EXPECT_FALSE(name.starts_with("/dev/lp") || name.starts_with("/dev/parport"));
  }
}

// A pseudo-terminal (what the tests use to stand in for a serial GPS) has no hardware behind it
// in sysfs, so it is not offered: the settings dialog lists real ports only.
TEST(SerialPorts, PseudoTerminalIsNotListed) {
  int master = -1;
  int slave = -1;
  char name[256] = {};
  ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
  auto ports = enumerate_serial_ports();
  ::close(slave);
  ::close(master);
  ASSERT_TRUE(ports.ok()) << ports.error().message();
  EXPECT_EQ(std::find(ports.value().begin(), ports.value().end(), std::string(name)),
            ports.value().end())
      << name;
}

}  // namespace
}  // namespace kestrav
