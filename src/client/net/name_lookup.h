// Host-name look-ups for everything that reaches out by name (the acquisition sources, the HTTPS
// client, the WebSocket opening). The system's name resolution blocks and cannot be interrupted,
// so look-ups run on threads of their own, a bounded number of them: a caller that stops waiting
// resumes at once and the look-up's late answer is dropped.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace kestrav {

using Addresses = std::vector<boost::asio::ip::address>;

// The addresses of a host name, in the order the name resolution gives them, or its error text.
// Blocking.
using NameLookup = std::function<Result<Addresses>(const std::string& host)>;
// The system's name resolution (getaddrinfo).
Result<Addresses> system_name_lookup(const std::string& host);

// The error of a look-up whose caller stopped waiting (never shown: its caller is ending).
inline constexpr std::string_view kLookupAbandoned = "recherche du nom abandonnée";

// Runs look-ups on threads of their own, within two bounds. A look-up of a host name that is
// already being looked up (abandoned or not) waits for that one's answer instead of taking a
// thread of its own.
// Look-ups that someone waits for run on at most max_waited threads; beyond that, a look-up waits
// for the first place to come free. A look-up that nobody waits for any more is dropped unrun when
// it has not started; once started it runs to its end on its thread (the system's look-up cannot be
// interrupted) and its answer is dropped, but it leaves its place to waited-for look-ups for one of
// max_abandoned places of its own. When those are all taken, it keeps its waited-for place until
// an abandoned look-up ends and it can move there: new look-ups may then wait behind it, and at
// most max_waited + max_abandoned threads (and the sockets they use) are ever held by names that
// do not answer.
class NameLookups {
 public:
  explicit NameLookups(NameLookup lookup = system_name_lookup, std::size_t max_waited = 32,
                       std::size_t max_abandoned = 128);
  // Does not wait for the look-ups still running: they end on their own.
  ~NameLookups();
  NameLookups(const NameLookups&) = delete;
  NameLookups& operator=(const NameLookups&) = delete;

  // The addresses of host. Cancelling the awaiting task ends the wait at once with the error
  // kLookupAbandoned. The awaiting task resumes on its own executor.
  boost::asio::awaitable<Result<Addresses>> resolve(std::string host);
  // As above, and the wait ends at deadline: none when the deadline came first.
  boost::asio::awaitable<std::optional<Result<Addresses>>> resolve(
      std::string host, std::chrono::steady_clock::time_point deadline);

  // The threads running a look-up now, abandoned ones included.
  std::size_t threads() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The process's look-ups, through the system's name resolution.
NameLookups& name_lookups();

}  // namespace kestrav
