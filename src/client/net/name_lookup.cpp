#include "client/net/name_lookup.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "client/blocking_work.h"

namespace kestrav {

namespace asio = boost::asio;

namespace {

// One caller's wait: where its answer goes and how it is resumed (once, outside the lock).
struct Waiter {
  std::optional<Result<Addresses>> answer;
  std::function<void()> resume_once;

  void resume(Result<Addresses> value) {
    answer.emplace(std::move(value));
    // Let go of the resumption as it is made: once posted, nothing here holds the caller.
    std::exchange(resume_once, nullptr)();
  }
};

// One host name being looked up (or queued), with everyone waiting for it.
struct Job {
  std::string host;
  std::vector<std::shared_ptr<Waiter>> waiters;
  bool started = false;
  // Counted among the abandoned look-ups rather than against the bound of waited-for ones; it
  // stays so when a caller asks for its name again.
  bool abandoned = false;
};

}  // namespace

struct NameLookups::State {
  NameLookup lookup;
  std::size_t max_waited;
  std::size_t max_abandoned;
  mutable std::mutex mutex;
  std::size_t waited = 0;                            // threads counted against max_waited
  std::size_t abandoned = 0;                         // threads counted against max_abandoned
  std::map<std::string, std::shared_ptr<Job>> jobs;  // by host: queued or running
  std::deque<std::shared_ptr<Job>> queued;           // each with someone waiting

  // Moves running look-ups that nobody waits for any more to the abandoned places that are free,
  // then gives the free waited-for places to queued look-ups: those to start. Called with the
  // mutex held after every change of waiters or places.
  std::vector<std::shared_ptr<Job>> settle() {
    for (auto it = jobs.begin(); it != jobs.end() && abandoned < max_abandoned; ++it) {
      Job& job = *it->second;
      if (job.started && !job.abandoned && job.waiters.empty()) {
        job.abandoned = true;
        --waited;
        ++abandoned;
      }
    }
    std::vector<std::shared_ptr<Job>> ready;
    while (waited < max_waited && !queued.empty()) {
      ready.push_back(std::move(queued.front()));
      queued.pop_front();
      ready.back()->started = true;
      ++waited;
    }
    return ready;
  }

  static void start(const std::shared_ptr<State>& self, std::vector<std::shared_ptr<Job>> jobs) {
    for (std::shared_ptr<Job>& job : jobs) std::thread(run, self, std::move(job)).detach();
  }

  // Runs job, then queued ones while its place is a waited-for one, until none is left.
  static void run(std::shared_ptr<State> self, std::shared_ptr<Job> job) {
    while (job) {
      Result<Addresses> answer = self->lookup(job->host);
      std::vector<std::shared_ptr<Waiter>> waiting;
      std::vector<std::shared_ptr<Job>> others;
      {
        std::lock_guard lock(self->mutex);
        waiting = std::exchange(job->waiters, {});
        self->jobs.erase(job->host);
        const bool was_abandoned = job->abandoned;
        job = nullptr;
        if (!was_abandoned && !self->queued.empty()) {
          job = std::move(self->queued.front());
          self->queued.pop_front();
          job->started = true;
        } else {
          --(was_abandoned ? self->abandoned : self->waited);
          others = self->settle();
        }
      }
      start(self, std::move(others));
      for (const std::shared_ptr<Waiter>& waiter : waiting) waiter->resume(answer);
    }
  }

  // Adds waiter to the look-up of host, starting a thread for it when a place is free.
  void add(const std::string& host, const std::shared_ptr<Waiter>& waiter,
           const std::shared_ptr<State>& self) {
    std::vector<std::shared_ptr<Job>> started;
    {
      std::lock_guard lock(mutex);
      std::shared_ptr<Job>& job = jobs[host];
      if (!job) {
        job = std::make_shared<Job>();
        job->host = host;
        queued.push_back(job);
      }
      job->waiters.push_back(waiter);
      started = settle();
    }
    start(self, std::move(started));
  }

  // Takes waiter out of the look-up of host; whether it was still waiting. A queued look-up left
  // without waiters is dropped; a running one moves to the abandoned places when one is free.
  bool remove(const std::string& host, const std::shared_ptr<Waiter>& waiter,
              const std::shared_ptr<State>& self) {
    std::vector<std::shared_ptr<Job>> started;
    {
      std::lock_guard lock(mutex);
      auto found = jobs.find(host);
      if (found == jobs.end()) return false;
      std::shared_ptr<Job> job = found->second;
      auto at = std::find(job->waiters.begin(), job->waiters.end(), waiter);
      if (at == job->waiters.end()) return false;
      job->waiters.erase(at);
      if (job->waiters.empty() && !job->started) {
        jobs.erase(found);
        queued.erase(std::find(queued.begin(), queued.end(), job));
      }
      started = settle();
    }
    start(self, std::move(started));
    return true;
  }
};

NameLookups::NameLookups(NameLookup lookup, std::size_t max_waited, std::size_t max_abandoned)
    : state_(std::make_shared<State>()) {
  state_->lookup = std::move(lookup);
  state_->max_waited = std::max<std::size_t>(max_waited, 1);
  state_->max_abandoned = max_abandoned;
}

NameLookups::~NameLookups() = default;

std::size_t NameLookups::threads() const {
  std::lock_guard lock(state_->mutex);
  return state_->waited + state_->abandoned;
}

asio::awaitable<Result<Addresses>> NameLookups::resolve(std::string host) {
  auto waiter = std::make_shared<Waiter>();
  auto start = [&](std::function<void()> resume) {
    waiter->resume_once = std::move(resume);
    state_->add(host, waiter, state_);
  };
  auto give_up = [state = state_, host, waiter] {
    if (state->remove(host, waiter, state)) waiter->resume(Error(std::string(kLookupAbandoned)));
  };
  co_await until_resumed(std::move(start), std::move(give_up));
  co_return std::move(*waiter->answer);
}

asio::awaitable<std::optional<Result<Addresses>>> NameLookups::resolve(
    std::string host, std::chrono::steady_clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto looked =
      co_await (resolve(std::move(host)) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (looked.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(looked));
}

Result<Addresses> system_name_lookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One entry per address: the socket type only filters out the datagram and raw duplicates.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* results = nullptr;
  if (const int code = ::getaddrinfo(host.c_str(), nullptr, &hints, &results); code != 0) {
    return Error(code == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(code));
  }
  Addresses addresses;
  for (const addrinfo* entry = results; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
      asio::ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), &in->sin_addr, bytes.size());
      addresses.emplace_back(asio::ip::address_v4(bytes));
    } else if (entry->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
      addresses.emplace_back(asio::ip::address_v6(bytes, in6->sin6_scope_id));
    }
  }
  ::freeaddrinfo(results);
  return addresses;
}

NameLookups& name_lookups() {
  static NameLookups lookups;
  return lookups;
}

}  // namespace kestrav
