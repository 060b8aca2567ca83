// An HTTPS client that trusts only a fake COP server's test CA, as a login makes one for the
// server; the loopback tests and benchmarks reach the fake peer with it.
#pragma once

#include <chrono>
#include <memory>
#include <stdexcept>

#include "client/net/https_client.h"
#include "client/net/tls.h"
#include "fake_cop/fake_cop.h"

namespace kestrav::testing {

inline std::shared_ptr<HttpsClient> peer_client(
    const FakeCop& peer, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  auto tls = build_tls_config(TrustSources{{peer.ca_file()}, {}});
  if (!tls.ok()) throw std::runtime_error(tls.error().chain());
  auto client = make_https_client(*tls, limit);
  if (!client.ok()) throw std::runtime_error(client.error().chain());
  return *client;
}

}  // namespace kestrav::testing
