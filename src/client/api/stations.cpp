/*
 * Serves the in-memory station table over HTTP, with handlers that touch the table only inside its
 * read or write call and build their JSON afterwards from their own copies.
 */
#include "client/api/stations.h"

#include <string>
#include <utility>

#include "client/state.h"
#include "records/station.h"

namespace kestrav {

boost::asio::awaitable<HttpResponse> list_clients(AppState state, HttpRequest& request) {
  (void)request;
  // Records are cloned inside the read call, so the serialising below works on a fixed picture and
  // does not keep writers waiting.
  std::vector<ClientDevice> devices = state.client_table->read([](const ClientTable& table) {
    std::vector<ClientDevice> copies;
    copies.reserve(table.size());
    for (const auto& [id, device] : table) copies.push_back(clone_client_device(device));
    return copies;
  });
  std::string body;
  write_client_devices(devices, body);
  co_return json_response(std::move(body));
}

boost::asio::awaitable<HttpResponse> post_client(AppState state, HttpRequest& request) {
  Result<ClientDevice, HttpResponse> body =
      read_json_body<ClientDevice>(request, read_client_device_body);
  if (!body.ok()) co_return std::move(body).error();
  const ClientDevice device = std::move(body).value();
  // The table receives a clone because device is still needed for the answer. Posting the same id
  // twice leaves one record, the later one.
  state.client_table->write(
      [&](ClientTable& table) { table.insert_or_assign(device.id, clone_client_device(device)); });
  std::string answer;
  write_client_device(device, answer);
  co_return json_response(std::move(answer));
}

std::vector<Route> station_routes(const AppState& state) {
  std::vector<Route> rows;
  // Two paths with two methods each give four rows, GET before POST.
  for (std::string path : {"/api/clients", "/api/v1/clients"}) {
    rows.push_back(route("GET", path, [state](HttpRequest& request) {
      return list_clients(clone_app_state(state), request);
    }));
    rows.push_back(route("POST", path, [state](HttpRequest& request) {
      return post_client(clone_app_state(state), request);
    }));
  }
  return rows;
}

}  // namespace kestrav
