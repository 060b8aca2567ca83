// The station's set-up hook: where the station keeps its files, the back-end start (waited for on
// the main thread) and the one main window on the back-end's own page.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <functional>
#include <string>

#include "app/shell.h"
#include "base/error.h"
#include "client/lib.h"

namespace kestrav {

// The port the station listened on last, kept in the data folder (decimal text).
inline constexpr char kPortFileName[] = "kestrav-client.port";
inline constexpr char kMainWindowLabel[] = "main";
inline constexpr char kMainWindowTitle[] = "Kestrav — Poste de bord tactique";
inline constexpr int kMainWindowWidth = 1600;
inline constexpr int kMainWindowHeight = 950;
inline constexpr int kMainWindowMinWidth = 1024;
inline constexpr int kMainWindowMinHeight = 640;
// The page's own background, painted from the window's first frame.
inline constexpr char kPageBackground[] = "#181F27";
// The page is French whatever the system's locale: dates, times and numbers in French forms.
inline constexpr char kPageLanguage[] = "fr-FR";

// The back-end start that the hook runs; the program passes start_client.
using StartClientFn =
    std::function<boost::asio::awaitable<Result<boost::asio::ip::tcp::endpoint>>(StartOptions)>;

// The port kept in the port file; 0 when there is none or it does not hold a port.
unsigned short remembered_port(const std::filesystem::path& file);

// "http://{address}/", an IPv6 address in brackets.
std::string window_url(const boost::asio::ip::tcp::endpoint& address);

// Creates the data folder, starts the back-end on 127.0.0.1 with the configuration file of that
// folder, blocks the calling (main) thread until the back-end is bound, then opens the window
// "main" on the bound address. The back-end asks for the port it used last and takes any free port
// only when that one is taken. The port bound is kept for the next start when none was kept; a
// start that could not bind the kept port (another copy holds it) logs a WARN and keeps the file
// as it is. Any failing step's error is returned unchanged.
Result<void> setup_station(App& app, const StartClientFn& start);

}  // namespace kestrav
