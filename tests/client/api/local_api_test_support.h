// Test support for the local API's handler groups: the real store and shared state in a temporary
// folder, the given route groups served on 127.0.0.1, and one-request helpers speaking HTTP to it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/config.h"
#include "client/server/http_test_support.h"
#include "client/server/router.h"
#include "client/state.h"
#include "client/store.h"
#include "client/store_test_support.h"

namespace kestrav::testing {

using RouteGroups = std::function<std::vector<Route>(const AppState&)>;

class LocalApi {
 public:
  // Builds the state over a fresh store in a temporary folder of its own (config_path inside it
  // unless given) and serves the groups that make_routes gives for it.
  LocalApi(ClientConfig config, const RouteGroups& make_routes,
           std::filesystem::path config_path = {})
      : owned_(std::in_place) {
    serve(owned_->path(), std::move(config), make_routes, std::move(config_path));
  }
  // The same over a folder the caller keeps, so a later LocalApi can restart on the same store.
  LocalApi(const std::filesystem::path& folder, ClientConfig config,
           const RouteGroups& make_routes) {
    serve(folder, std::move(config), make_routes, {});
  }

  AppState& state() { return *state_; }
  const std::filesystem::path& dir() const { return folder_; }
  unsigned short port() const { return server_->port(); }

  // One request on a new connection, with the local Host header and, when given, a content type.
  RawResponse request(std::string_view method, std::string_view path,
                      std::string_view content_type = {}, std::string_view body = {}) {
    std::vector<std::string> extra;
    if (!content_type.empty()) extra.push_back("Content-Type: " + std::string(content_type));
    return local_request(port(), method, path, std::move(extra), body);
  }
  RawResponse get(std::string_view path) { return request("GET", path); }
  RawResponse post_json(std::string_view path, std::string_view body) {
    return request("POST", path, "application/json", body);
  }

 private:
  void serve(const std::filesystem::path& folder, ClientConfig config,
             const RouteGroups& make_routes, std::filesystem::path config_path) {
    folder_ = folder;
    if (config_path.empty()) config_path = folder_ / "kestrav-client.json";
    Result<DbPool> pool =
        test::run_async([&] { return open_store(folder_ / "kestrav-client.db"); });
    if (!pool.ok()) throw std::runtime_error(pool.error().chain());
    Result<AppState> state =
        test::run_async([&] { return build_app_state(config_path, std::move(config), *pool); });
    if (!state.ok()) throw std::runtime_error(state.error().chain());
    state_ = std::make_unique<AppState>(std::move(state).value());
    server_ = std::make_unique<TestServer>(Router(make_routes(*state_)));
  }

  std::optional<test::TempDir> owned_;
  std::filesystem::path folder_;
  std::unique_ptr<AppState> state_;
  std::unique_ptr<TestServer> server_;
};

}  // namespace kestrav::testing
