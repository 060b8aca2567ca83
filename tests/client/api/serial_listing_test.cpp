/*
 * Checks the JSON answer that lists the serial ports, first by calling serial_ports_answer with
 * made-up enumeration results, then by sending a GET through the router that serial_port_routes
 * fills. Both tests start their expected text with the same preset fragment, so the presets and
 * their place ahead of the ports are pinned to the character. The first test depends on no
 * hardware. The second sees the ports of the machine it runs on, so it checks the form of the
 * names and not which ones appear.
 */
#include "client/api/serial_listing.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <string>
#include <vector>

#include "base/json.h"
#include "client/server/router.h"

namespace kestrav {
namespace {

constexpr std::string_view kPresetsJson =
    R"("presets":["simulation","udp:10110","udp:2000","tcp://192.168.1.1:10110",)"
    R"("tcp://192.168.1.1:2000","COM3","COM4","/dev/ttyUSB0"])";

TEST(SerialListing, AnswerForEachEnumerationOutcome) {
  struct Case {
    const char* name;
    Result<std::vector<std::string>> ports;
    std::string expected_ports;
  };
  const std::vector<Case> cases = {
      {"no port", std::vector<std::string>{}, "[]"},
      {"failed enumeration", Error("cannot list the serial ports: no sysfs"), "[]"},
      {"a port that is also a preset", std::vector<std::string>{"COM3"}, R"(["COM3"])"},
      // The system's order is kept: no sorting, filtering or removal of repeats.
      {"several ports",
       std::vector<std::string>{"/dev/ttyUSB1", "/dev/ttyS0", "/dev/ttyUSB0", "/dev/ttyS0"},
       R"(["/dev/ttyUSB1","/dev/ttyS0","/dev/ttyUSB0","/dev/ttyS0"])"},
      {"a name that needs escaping", std::vector<std::string>{"/dev/tty\"x\\"},
       R"(["/dev/tty\"x\\"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A failed enumeration expects the same [] as a machine without ports, so the error text never
    // shows in the answer.
    EXPECT_EQ(serial_ports_answer(c.ports),
              "{" + std::string(kPresetsJson) + ",\"serial_ports\":" + c.expected_ports + "}");
  }
}

TEST(SerialListing, RouteAnswersWithTheMachinesPorts) {
  Router router(serial_port_routes());
  boost::asio::io_context io;
  HttpRequest request;
  request.method = "GET";
  request.target = request.path = "/api/serial-ports";
  request.headers = {{"Host", "127.0.0.1:8080"}};
  // co_spawn only queues the coroutine; io.run() below executes it on this thread, so the future
  // must not be read before run() returns.
  auto future = boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<HttpResponse> { co_return co_await router.handle(request); },
      boost::asio::use_future);
  io.run();
  HttpResponse response = future.get();
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.header("Content-Type"), "application/json");
  ASSERT_TRUE(response.body.starts_with("{" + std::string(kPresetsJson) + ",\"serial_ports\":["))
      << response.body;
  auto parsed = json::parse_value(response.body);
  ASSERT_TRUE(parsed.ok());
  const json::Value* ports = parsed.value().find("serial_ports");
  ASSERT_NE(ports, nullptr);
  // With no ports on the machine the loop has nothing to check and the test still passes.
  for (const json::Value& name : ports->items) {
    EXPECT_TRUE(name.s.starts_with("/dev/")) << name.s;
  }
}

}  // namespace
}  // namespace kestrav
