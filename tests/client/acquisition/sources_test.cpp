/*
 * Runs the NMEA sources (serial port, TCP, UDP, replay file, simulation) against real local peers:
 * pseudo terminals, loopback sockets and temporary files. The fixture spawns a source coroutine on
 * its own runtime and keeps the receiving end of the queue, so lines reach a test through next(),
 * while connections, retries and refusals are seen by counting log messages. That log is captured
 * for the whole process, so the fixture clears it first, and many counted texts carry a port or an
 * address to tell sources apart. Two groups of plain tests check the text helpers without starting
 * a source.
 */
#include "client/acquisition/sources.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/write.hpp>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "client/acquisition/acquisition_test_support.h"
#include "client/task_set.h"

namespace kestrav {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using test::acquisition_log;
using test::Runtime;
using test::TempDir;
using test::wait_until;

// Short times, so that several attempts fit into one test. The retry messages still say "5 s"
// under these values, and the tests expect that wording.
constexpr SourceTimings kQuick{std::chrono::milliseconds(20), std::chrono::milliseconds(1),
                               std::chrono::milliseconds(1000)};

// A listening local server for a TCP source, and the address the source is given.
struct LocalTcpServer {
  // The member order matters: the acceptor is built on io, and the address needs the port that the
  // system chose for the acceptor when asked for port 0.
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::string address = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
};

// One source task on a queue whose other end the test holds.
class SourceTest : public ::testing::Test {
 protected:
  SourceTest() : queue_(make_nmea_lines(runtime_.executor())), tasks_(runtime_.executor()) {
    acquisition_log().clear();
  }
  // The abort runs on runtime_, so it must happen here, before the members are destroyed. The test
  // body's local variables are already gone by now, so a source must not keep a reference to one
  // of them.
  ~SourceTest() override { stop(); }

  // Starts the task with the queue's sending end, which the task then holds alone.
  void start(awaitable<void> task) {
    tasks_.spawn(std::move(task));
    // If the fixture kept its own end, the queue would stay open after the source had ended and
    // next() would wait instead of returning nothing.
    queue_.sender = LineSender();
  }
  // Call it before start() gives up the fixture's sender. In start(f(sender())) that holds, as the
  // argument is evaluated before the body runs. Tests with several sources use tasks_.spawn
  // directly, so that a live sender remains to be cloned.
  LineSender sender() const { return queue_.sender.clone(); }
  // The next line, or nothing once the source has ended.
  std::optional<std::string> next() { return runtime_.run(queue_.receiver.receive()); }
  // Returns fewer lines than asked for only when the source has ended, so asking for one more than
  // expected also checks that nothing follows.
  std::vector<std::string> next(size_t count) {
    std::vector<std::string> out;
    for (size_t i = 0; i < count; ++i) {
      std::optional<std::string> line = next();
      if (!line) break;
      out.push_back(*line);
    }
    return out;
  }
  // Aborts and joins on the runtime. A test may call it itself: the destructor's second call then
  // finds no task left to wait for.
  void stop() {
    auto abort = [this]() -> awaitable<void> {
      tasks_.abort_all();
      co_await tasks_.join();
    };
    runtime_.run(abort());
  }
  // The text may be just a part of a message, as with "Erreur de lecture", so a count of 0 rules
  // out every message that contains it.
  static size_t logged(std::string_view text) { return acquisition_log().count(text); }

  Runtime runtime_;
  LineQueue queue_;
  TaskSet tasks_;
};

TEST(DatagramLinesTest, SplitsTrimsAndRepairsEachDatagram) {
  struct Case {
    const char* name;
    std::string datagram;
    std::vector<std::string> expected;
  };
  // Each datagram is cut at its line ends, the pieces are trimmed and the empty ones dropped: " a
  // b \nc" gives "a b" and "c". The byte FF can never occur in UTF-8 and becomes the replacement
  // character, the three bytes EF BF BD. The literals are broken before the "b" because a hex
  // escape swallows every hex digit that follows it.
  const std::vector<Case> cases = {
      {"two sentences with CR LF", "$A*00\r\n$B*00\r\n", {"$A*00", "$B*00"}},
      {"no line end", "  $A*00\t", {"$A*00"}},
      {"only line ends and blanks", "\r\n \n\t\r\n", {}},
      {"empty", "", {}},
      {"blanks inside stay", " a b \nc", {"a b", "c"}},
      {"invalid UTF-8 replaced",
       "a\xFF"
       "b\n",
       {"a\xEF\xBF\xBD"
        "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(datagram_lines(c.datagram), c.expected);
  }
}

TEST(AddressTextTest, SplitsHostAndPortOrSaysWhyNot) {
  struct Case {
    const char* text;
    std::string expected;  // "host|port" or the error text
  };
  // The last colon separates the port, so "a:b:10110" has the host "a:b". No colon at all is an
  // address error, while an empty port after one is a port error. Leading zeros do not count:
  // 010110 is 10110, but 0000065536 is still above 65535.
  const std::vector<Case> cases = {
      {"", "invalid socket address"},
      {"localhost", "invalid socket address"},
      {"host:", "invalid port value"},
      {"host:65536", "invalid port value"},
      {"host:-1", "invalid port value"},
      {"0.0.0.0:abc", "invalid port value"},
      {"host:65535", "host|65535"},
      {"a:b:10110", "a:b|10110"},
      {"host:010110", "host|10110"},
      {"host:0000065536", "invalid port value"},
      {"host:99999999999", "invalid port value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<HostPort> split = split_host_port(c.text);
    EXPECT_EQ(
        split.ok() ? split->host + "|" + std::to_string(split->port) : split.error().message(),
        c.expected);
  }
  // Each backslash and each quote gains a backslash in front, and the whole is put between quotes:
  // C:\logs\"a".nmea has two of each, so four are added.
  EXPECT_EQ(quoted("C:\\logs\\\"a\".nmea"), "\"C:\\\\logs\\\\\\\"a\\\".nmea\"");
}

TEST_F(SourceTest, ASerialPortThatCannotOpenWarnsAtEveryAttemptAndNeverStarts) {
  const std::string port = "/dev/kestrav-no-such-port";
  start(read_serial_source(port, sender(), 4800, kQuick));
  const std::string warning = "Erreur d'ouverture du port série '" + port +
                              "': No such file or directory — nouvelle tentative dans 5 s";
  // At least two, because the second warning proves another attempt, and more may be logged while
  // the test polls.
  EXPECT_TRUE(wait_until([&] { return logged(warning) >= 2; }));
  EXPECT_EQ(logged("Acquisition NMEA démarrée"), 0u);
}

TEST_F(SourceTest, ASerialLineThatIsNotUtf8IsRepairedAndThePortKeepsReading) {
  // The master side plays the device, and the path from ptsname is what the source opens as its
  // serial port. grantpt and unlockpt have to come before that path can be opened.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  // Copied into a string at once, as ptsname returns a static buffer that a later call may
  // overwrite.
  const std::string port = ptsname(master);
  start(read_serial_source(port, sender(), 9600, kQuick));
  const std::string opened = "Acquisition NMEA démarrée sur " + port + " (9600 bauds)";
  // Wait before writing: until the source has opened the port and set its mode, the terminal's
  // default line handling could alter the bytes.
  ASSERT_TRUE(wait_until([&] { return logged(opened) == 1; }));
  // Blanks around $A are trimmed and the line made only of carriage returns vanishes. The stray FF
  // byte is replaced inside its line, so three lines come out of the four line feeds.
  const std::string data = " $A*00 \r\n\r\r\n$B\xFF*00\n$C*00\n";
  ASSERT_EQ(::write(master, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  EXPECT_EQ(next(3), (std::vector<std::string>{"$A*00", "$B\xEF\xBF\xBD*00", "$C*00"}));
  EXPECT_EQ(logged("Erreur de lecture"), 0u);
  // Still one opening: the damaged byte did not make the source close the port and open it again.
  EXPECT_EQ(logged(opened), 1u);
  ::close(master);
}

TEST_F(SourceTest, APseudoTerminalOpensAtTheRatesOfFastMultiplexers) {
  for (const uint32_t rate : {460800u, 921600u, 250000u}) {
    SCOPED_TRACE(rate);
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string port = ptsname(master);
    // Each rate has a queue of its own, so the line read below can only come from the source of
    // this turn; the sources of earlier turns are still in tasks_.
    LineQueue queue = make_nmea_lines(runtime_.executor());
    tasks_.spawn(read_serial_source(port, queue.sender.clone(), rate, kQuick));
    // The rate is part of the text, which tells this opening from an earlier one even if the
    // system gives out the same terminal name again.
    const std::string opened =
        "Acquisition NMEA démarrée sur " + port + " (" + std::to_string(rate) + " bauds)";
    ASSERT_TRUE(wait_until([&] { return logged(opened) == 1; }));
    const std::string data = "$A*00\r\n";
    ASSERT_EQ(::write(master, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    EXPECT_EQ(runtime_.run(queue.receiver.receive()), "$A*00");
    ::close(master);
  }
  EXPECT_EQ(logged("unsupported baud rate"), 0u);
}

TEST_F(SourceTest, ATcpSourceWithoutServerSaysWhyAndTriesAgain) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "invalid socket address"},
      {"127.0.0.1:99999", "invalid port value"},
  };
  for (const auto& [address, why] : cases) {
    SCOPED_TRACE(address);
    // An address that cannot be parsed is handled like a server that does not answer: the source
    // keeps trying and repeats its warning, rather than ending.
    tasks_.spawn(read_tcp_source(address, sender(), kQuick));
    const std::string warning =
        "NMEA TCP " + address + " injoignable (" + why + ") — nouvelle tentative dans 5 s";
    EXPECT_TRUE(wait_until([&] { return logged(warning) >= 2; }));
  }
  // Nobody listens on a port just released.
  asio::io_context io;
  uint16_t port = 0;
  {
    asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    port = probe.local_endpoint().port();
  }
  const std::string address = "127.0.0.1:" + std::to_string(port);
  tasks_.spawn(read_tcp_source(address, sender(), kQuick));
  EXPECT_TRUE(wait_until(
      [&] { return logged("NMEA TCP " + address + " injoignable (Connection refused)") >= 1; }));
}

TEST_F(SourceTest, ATcpSourceDeliversTheLastLineAndConnectsAgainAfterTheServerCloses) {
  LocalTcpServer local;
  start(read_tcp_source(local.address, sender(), kQuick));
  {
    asio::ip::tcp::socket peer = local.acceptor.accept();
    // The last line has no line end and the socket closes right after it, so the source must
    // deliver what it still holds when the stream ends.
    asio::write(peer, asio::buffer(std::string("$A*00\r\n\n  \n$B*00")));
  }
  EXPECT_EQ(next(2), (std::vector<std::string>{"$A*00", "$B*00"}));
  EXPECT_TRUE(wait_until([&] {
    return logged("Liaison NMEA TCP " + local.address + " fermée, reconnexion dans 5 s") == 1;
  }));
  // Nobody accepts this second connection. The listening socket's backlog completes it, which is
  // enough for the source to be connected, and since nothing closes it the counts stay as they
  // are.
  EXPECT_TRUE(
      wait_until([&] { return logged("Acquisition NMEA TCP connectée à " + local.address) == 2; }));
  EXPECT_EQ(logged("injoignable"), 0u);
}

TEST_F(SourceTest, ATcpLinkKeepsReadingThroughBinaryNoise) {
  // A receiver that mixes a binary protocol (here u-blox UBX frames) with its sentences: the
  // noise comes out repaired, to be refused by the checksum, and every sentence around it comes
  // through on the same connection.
  LocalTcpServer local;
  start(read_tcp_source(local.address, sender(), kQuick));
  asio::ip::tcp::socket peer = local.acceptor.accept();
  // The length is given because the bytes include a zero, at which a plain C string would end.
  const std::string ubx("\xB5\x62\x01\x07\x5C\x00\xFF\xFE\x80\x81", 10);
  asio::write(peer, asio::buffer("$A*00\r\n" + ubx + "$B*00\r\n" + ubx + "\n$C*00\n"));
  // The noise contains no line feed, so it sticks to what follows. The lines are $A, noise with
  // $B, noise alone, and $C.
  const std::vector<std::string> lines = next(4);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "$A*00");
  // Only the end is compared: how many replacement characters the noise turns into is left open.
  EXPECT_TRUE(lines[1].ends_with("$B*00")) << lines[1];
  EXPECT_TRUE(is_valid_utf8(lines[2]));
  EXPECT_EQ(lines[3], "$C*00");
  // Sent after the noise has been read, to show that the same connection is still being served.
  asio::write(peer, asio::buffer(std::string("$D*00\n")));
  EXPECT_EQ(next(), "$D*00");
  EXPECT_EQ(logged("Acquisition NMEA TCP connectée à " + local.address), 1u);
  EXPECT_EQ(logged("Liaison NMEA TCP " + local.address + " fermée"), 0u);
}

TEST_F(SourceTest, ATcpSourcePassesALongStreamOnLineForLineInOrder) {
  // Many blocks of lines of every length, ended by CR LF or LF, some with blanks around them,
  // between blank lines: each comes out once, trimmed and in order, wherever a block cuts it.
  constexpr int kLines = 20'000;
  std::vector<std::string> sent;
  std::string stream;
  for (int i = 0; i < kLines; ++i) {
    // The number makes each line unique, so a lost, doubled or swapped line shows in the
    // comparison. The filler runs from 0 to 96 characters, which moves the line ends to varying
    // places within the blocks read.
    sent.push_back("$L" + std::to_string(i) + std::string(i % 97, 'x') + "*00");
    stream += i % 3 == 0 ? " " + sent.back() + "\t\r\n" : sent.back() + "\n";
    if (i % 1000 == 0) stream += "\r\n \n";
  }
  LocalTcpServer local;
  start(read_tcp_source(local.address, sender(), kQuick));
  // The server needs a thread of its own: its write can block once the bounded queue and the
  // socket buffers are full, and the lines are taken on the runtime only after this point.
  std::thread server([&] {
    asio::ip::tcp::socket peer = local.acceptor.accept();
    asio::write(peer, asio::buffer(stream));
  });
  auto receive_all = [&]() -> awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    LineBatch batch;
    // Stops by count and not at the end of the stream: when the server closes, the source connects
    // again and keeps the queue open.
    while (out.size() < sent.size()) {
      const bool received = co_await queue_.receiver.receive(batch);
      if (!received) break;
      for (size_t i = 0; i < batch.size(); ++i) out.emplace_back(batch[i]);
    }
    co_return out;
  };
  const std::vector<std::string> received = runtime_.run(receive_all());
  // The thread uses local variables by reference, so it must have ended before they go out of
  // scope.
  server.join();
  EXPECT_EQ(received, sent);
}

TEST_F(SourceTest, ATcpSourceThatIsNeverShortOfLinesStillEndsWhenAborted) {
  // A server that never stops sending long lines, taken from the queue as fast as they come: the
  // queue never fills and the socket is never empty, so the source has nothing to wait for, yet
  // an abort (a configuration change) ends it.
  LocalTcpServer local;
  start(read_tcp_source(local.address, sender(), kQuick));
  asio::ip::tcp::socket peer = local.acceptor.accept();
  std::atomic<bool> flooding = true;
  std::thread flood([&] {
    // A line has 4,005 bytes, so the loop stops at 17 lines, 68,085 bytes: 16 would make 64,080,
    // just under 64 KiB.
    std::string block;
    while (block.size() < 64 * 1024) block += "$" + std::string(4000, 'x') + "*00\n";
    // Once the aborted source has closed its socket the write fails, and the error ends the loop
    // instead of throwing out of the thread, which would terminate the process.
    boost::system::error_code error;
    while (flooding && !error) asio::write(peer, asio::buffer(block), error);
  });
  std::atomic<size_t> taken = 0;
  auto drain = [&]() -> awaitable<void> {
    LineBatch batch;
    while (co_await queue_.receiver.receive(batch)) taken += batch.size();
  };
  asio::co_spawn(runtime_.io(), drain(), asio::detached);
  // Lets the flow run for more than a thousand blocks first, so that the abort meets a source in
  // full work and not one still starting.
  EXPECT_TRUE(wait_until([&] { return taken > 20'000; }));
  tasks_.abort_all();
  EXPECT_TRUE(wait_until([&] { return tasks_.running() == 0; }));
  flooding = false;
  flood.join();
}

// A name resolution that answers 127.0.0.1 at once, except for the names ending in suffix: those
// it holds for as long as the test likes (until release()), then refuses with "late answer".
// What it shares with its look-ups outlives the test, for look-ups still held when it ends.
class HeldLookup {
 public:
  explicit HeldLookup(std::string suffix) : shared_(std::make_shared<Shared>()) {
    // get_future may be called only once on a promise, so the shared form is made here and every
    // held look-up waits on it.
    shared_->released = shared_->release.get_future().share();
    shared_->suffix = std::move(suffix);
  }
  NameLookup lookup() const {
    // The shared pointer is captured by value, which keeps the state alive for as long as a copy
    // of this function exists.
    return [shared = shared_](const std::string& host) -> Result<std::vector<asio::ip::address>> {
      if (host.ends_with(shared->suffix)) {
        // Counted before the wait, so held() tells a test that the look-up has begun and is
        // blocked.
        ++shared->held;
        // This blocks the calling thread and not just a coroutine, so a look-up run on the
        // runtime's own threads could stall the sources.
        shared->released.wait();
        return Error("late answer");
      }
      return std::vector<asio::ip::address>{asio::ip::make_address("127.0.0.1")};
    };
  }
  int held() const { return shared_->held; }
  // May be called once: setting a promise's value a second time throws.
  void release() { shared_->release.set_value(); }

 private:
  struct Shared {
    std::string suffix;
    std::promise<void> release;
    std::shared_future<void> released;
    std::atomic<int> held{0};
  };
  std::shared_ptr<Shared> shared_;
};

TEST_F(SourceTest, NameLookupsRunSideBySideAndAnAbortEndsTheWaitAtOnce) {
  HeldLookup names("slow.test");
  NameLookups lookup(names.lookup());
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string port = std::to_string(acceptor.local_endpoint().port());
  tasks_.spawn(read_tcp_source("slow.test:" + port, sender(), kQuick, lookup));
  // The slow look-up must already be blocked when the second source starts, or the test would not
  // show that the two run side by side.
  ASSERT_TRUE(wait_until([&] { return names.held() == 1; }));

  // Another source's look-up does not wait behind the slow one.
  tasks_.spawn(read_tcp_source("fast.test:" + port, sender(), kQuick, lookup));
  EXPECT_TRUE(wait_until(
      [&] { return logged("Acquisition NMEA TCP connectée à fast.test:" + port) == 1; }));

  // Aborting the sources (a configuration change) ends the slow look-up's wait at once.
  bool ended = false;
  // A failed stop is caught and only noted, so that release() below runs in either case and frees
  // the blocked look-up.
  try {
    stop();
    ended = true;
  } catch (const std::runtime_error&) {
  }
  names.release();
  EXPECT_TRUE(ended) << "the abort waited for the look-up";
  EXPECT_EQ(tasks_.running(), 0u);
  // The answer came after the abort, so no source is left that could report it.
  EXPECT_EQ(logged("late answer"), 0u);
}

// Names that never resolve, from sources of configurations that changed quickly, never hold up a
// look-up of the live configuration, however many of them are still running.
TEST_F(SourceTest, LookupsStillRunningNeverHoldUpANewOne) {
  constexpr int kSlow = 12;
  HeldLookup names(".invalid");
  NameLookups lookup(names.lookup());
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string port = std::to_string(acceptor.local_endpoint().port());
  for (int i = 0; i < kSlow; ++i) {
    tasks_.spawn(
        read_tcp_source("n" + std::to_string(i) + ".invalid:" + port, sender(), kQuick, lookup));
  }
  // All twelve are blocked at the same moment, so none of them waited for another to finish.
  EXPECT_TRUE(wait_until([&] { return names.held() == kSlow; }));
  tasks_.spawn(read_tcp_source("localhost.test:" + port, sender(), kQuick, lookup));
  EXPECT_TRUE(wait_until(
      [&] { return logged("Acquisition NMEA TCP connectée à localhost.test:" + port) == 1; }));
  // Stop before release, so that the refusals find their sources gone and nothing is logged for
  // them.
  stop();
  names.release();
  EXPECT_EQ(logged("late answer"), 0u);
}

TEST_F(SourceTest, AUdpSourceDropsAnOversizedDatagramWholeAndReadsTheNext) {
  asio::io_context io;
  uint16_t port = 0;
  {
    asio::ip::udp::socket probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    port = probe.local_endpoint().port();
  }
  const std::string bind = "127.0.0.1:" + std::to_string(port);
  start(read_udp_source(bind, sender()));
  // A datagram sent before the port is bound would be lost, so wait for the message.
  ASSERT_TRUE(wait_until([&] { return logged("Acquisition NMEA UDP active sur " + bind) == 1; }));
  asio::ip::udp::socket out(io, asio::ip::udp::v4());
  const asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"), port);
  // Eight bytes over the limit. The complete sentence at its start would show up below if the
  // datagram were cut to size instead of dropped.
  std::string oversized = "$BIG*00\n" + std::string(kMaxDatagramBytes, 'x');
  // "$FITS*00\n" has nine bytes, so the blanks bring the datagram to exactly the limit, which must
  // still be accepted.
  std::string largest = "$FITS*00\n" + std::string(kMaxDatagramBytes - 9, ' ');
  ASSERT_EQ(largest.size(), kMaxDatagramBytes);
  out.send_to(asio::buffer(oversized), to);
  out.send_to(asio::buffer(largest), to);
  out.send_to(asio::buffer(std::string("$A*00\r\n$B*00")), to);
  EXPECT_EQ(next(3), (std::vector<std::string>{"$FITS*00", "$A*00", "$B*00"}));
}

TEST_F(SourceTest, AUdpAddressInUseOrNotAPortWarnsOnceAndEnds) {
  asio::io_context io;
  // Stays open for the whole test, which keeps the address in use.
  asio::ip::udp::socket taken(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string in_use = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  for (const std::string& bind : {in_use, std::string("0.0.0.0:abc")}) {
    SCOPED_TRACE(bind);
    LineQueue queue = make_nmea_lines(runtime_.executor());
    // The sender is moved and not cloned, so the task holds the only one and the queue ends with
    // it. Unlike a TCP source, this one gives up after a single warning.
    tasks_.spawn(read_udp_source(bind, std::move(queue.sender)));
    EXPECT_EQ(runtime_.run(queue.receiver.receive()), std::nullopt);  // the task has ended
    EXPECT_EQ(logged("Écoute NMEA UDP impossible sur " + bind), 1u);
  }
  EXPECT_EQ(logged("Acquisition NMEA UDP active"), 0u);
}

TEST_F(SourceTest, AReplayPlaysADamagedLineRepairedAndGoesOn) {
  TempDir dir;
  const std::filesystem::path path = dir / "trip.nmea";
  std::ofstream(path, std::ios::binary) << "$1*00\r\n\n   \n$2*00\n$3*00\n$4*00\n$5\xFF*00\n$6*00";
  start(replay_nmea_file(path.string(), sender(), kQuick));
  // Seven are asked for and six exist, so next() waits for the end of the stream; the messages
  // counted below then need no polling.
  EXPECT_EQ(next(7), (std::vector<std::string>{"$1*00", "$2*00", "$3*00", "$4*00",
                                               "$5\xEF\xBF\xBD*00", "$6*00"}));
  EXPECT_EQ(logged("Rejeu NMEA : \"" + path.string() + "\""), 1u);
  EXPECT_EQ(logged("Rejeu NMEA terminé : \"" + path.string() + "\""), 1u);
}

TEST_F(SourceTest, AMissingReplayFileWarnsWithTheSystemsReason) {
  start(replay_nmea_file("", sender(), kQuick));
  EXPECT_EQ(next(), std::nullopt);
  EXPECT_EQ(logged("Rejeu NMEA impossible (\"\") : No such file or directory"), 1u);
  // The start message has a colon straight after "NMEA", so the refusal above, which reads "NMEA
  // impossible", does not match it.
  EXPECT_EQ(logged("Rejeu NMEA : "), 0u);
}

TEST_F(SourceTest, TheSimulationEmitsItsFirstTickAtOnce) {
  start(simulate_vessels(sender(), true, true));
  const std::vector<std::string> first = next(4);
  ASSERT_EQ(first.size(), 4u);
  // Compared as exact text, which works because the simulation starts from fixed values, including
  // the time and date in the sentence, and not from the system clock.
  EXPECT_EQ(first[0], "$GPRMC,120000,A,4820.999,N,00433.005,W,12.0,250.0,041026,003.0,W*45");
  EXPECT_EQ(first[1], "!AIVDM,1,1,,A,13HOFg001OwbecLKaR3Kf9H00000,0*04");
}

}  // namespace
}  // namespace kestrav
