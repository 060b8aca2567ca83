#include "app/setup.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/url/parse.hpp>
#include <charconv>
#include <exception>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <system_error>

#include "base/log.h"
#include "client/config.h"

namespace kestrav {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::string_view kSetupTarget = "kestrav::setup";

// Written beside and renamed over, so a crash never leaves a half-written port.
void remember_port(const std::filesystem::path& file, unsigned short port) {
  std::filesystem::path partial = file;
  partial += ".tmp";
  {
    std::ofstream out(partial, std::ios::trunc);
    out << port << '\n';
    if (!out) return;
  }
  std::error_code ec;
  std::filesystem::rename(partial, file, ec);
}

}  // namespace

unsigned short remembered_port(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::ostringstream text;
  text << in.rdbuf();
  std::string digits = text.str();
  while (!digits.empty() && (digits.back() == '\n' || digits.back() == '\r')) digits.pop_back();
  unsigned port = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (error != std::errc() || end != digits.data() + digits.size() || port == 0 || port > 65535) {
    return 0;
  }
  return static_cast<unsigned short>(port);
}

std::string window_url(const tcp::endpoint& address) {
  const auto ip = address.address();
  const std::string host = ip.is_v6() ? "[" + ip.to_string() + "]" : ip.to_string();
  return "http://" + host + ":" + std::to_string(address.port()) + "/";
}

Result<void> setup_station(App& app, const StartClientFn& start) {
  auto data_dir = app.app_data_dir();
  if (!data_dir) return std::move(data_dir).error();

  std::error_code ec;
  std::filesystem::create_directories(*data_dir, ec);
  if (ec) return Error(ec.message());

  // The page's origin includes the port, and the web view keeps the page's local storage (unsent
  // zone changes among it) by origin: the station listens on the port it used last, so a restart
  // finds them again, and moves only when another program holds that port.
  const std::filesystem::path port_file = *data_dir / kPortFileName;
  const unsigned short last_port = remembered_port(port_file);
  StartOptions options{*data_dir / kConfigFileName,
                       tcp::endpoint(asio::ip::address_v4::loopback(), last_port),
                       /*any_port_if_taken=*/true};

  // The main thread waits here while the runtime's workers run the start; the window opens only
  // once the listener is bound, so the page's first request never meets a closed port.
  // Shared with the runtime's side, which may still be unwinding after the result is ready.
  auto promise = std::make_shared<std::promise<Result<tcp::endpoint>>>();
  auto pending = promise->get_future();
  asio::co_spawn(
      app.runtime(),
      [&start, promise, options = std::move(options)]() mutable -> asio::awaitable<void> {
        promise->set_value(co_await start(std::move(options)));
      },
      [promise](std::exception_ptr failure) {
        if (failure) promise->set_exception(failure);
      });
  std::optional<Result<tcp::endpoint>> started;
  try {
    started.emplace(pending.get());
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  if (!*started) return std::move(*started).error();

  // A second copy of the station finds the kept port taken by the first and listens elsewhere; it
  // leaves the kept port alone, or the next single start would move to its origin.
  const unsigned short bound_port = started->value().port();
  if (last_port == 0) {
    remember_port(port_file, bound_port);
  } else if (bound_port != last_port) {
    log::warn(kSetupTarget, {{"kept_port", last_port}, {"port", bound_port}},
              "un autre programme occupe le port habituel du poste : port gardé inchangé");
  }

  const std::string url = window_url(started->value());
  if (auto parsed = boost::urls::parse_absolute_uri(url); !parsed) {
    return Error(parsed.error().message());
  }

  return app.create_window(WindowSpec{
      .label = kMainWindowLabel,
      .url = url,
      .title = kMainWindowTitle,
      .width = kMainWindowWidth,
      .height = kMainWindowHeight,
      .min_width = kMainWindowMinWidth,
      .min_height = kMainWindowMinHeight,
      .background = kPageBackground,
      .languages = {kPageLanguage},
  });
}

}  // namespace kestrav
