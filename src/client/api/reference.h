// The built-in reference data served to the page's map: the coastal infrastructure tables (rescue
// coordination centres, the Navy's semaphores, naval bases) with their JSON record, and the
// aerodrome document compiled into the program. Both are read-only and never touch shared state.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "client/server/http.h"
#include "client/server/router.h"

namespace kestrav {

enum class InfrastructureCategory { cross_mrcc, semaphore, naval_base };

// One place as the page shows it: a marker with a popup.
struct Infrastructure {
  std::string id;  // "CROSS-…", "SEM-…" or "BASE-…"
  std::string name;
  InfrastructureCategory category = InfrastructureCategory::cross_mrcc;
  double latitude = 0.0;   // decimal degrees, WGS 84
  double longitude = 0.0;  // decimal degrees, WGS 84
  std::optional<std::string> vhf_channel;
  std::optional<std::string> telephone;  // international form, "+33 …"
  std::optional<std::string> details;
};

// A row of one of the constant tables; the table gives the category.
struct InfrastructureRow {
  std::string_view id;
  std::string_view name;
  double latitude;
  double longitude;
  std::optional<std::string_view> vhf_channel;
  std::optional<std::string_view> telephone;
  std::optional<std::string_view> details;
};

// The three tables, each in its own row order.
std::span<const InfrastructureRow> cross_mrcc_rows();
std::span<const InfrastructureRow> semaphore_rows();
std::span<const InfrastructureRow> naval_base_rows();

// Turns table rows into records of the given category (owned copies of the texts).
std::vector<Infrastructure> infrastructure_rows(std::span<const InfrastructureRow> rows,
                                                InfrastructureCategory category);
// The 56 records: the "cross_mrcc" table, then "semaphore", then "naval_base".
std::vector<Infrastructure> all_infrastructures();

// The aerodrome document: one compact JSON text ending with a line feed, part of the program image.
std::string_view aerodrome_document();

// GET /api/infrastructures and /api/v1/infrastructures: the records as one compact JSON array.
boost::asio::awaitable<HttpResponse> list_infrastructures(HttpRequest& request);
// GET /api/v1/aerodromes: the stored document, byte for byte.
boost::asio::awaitable<HttpResponse> get_aerodromes(HttpRequest& request);

// The route rows of the two datasets.
std::vector<Route> reference_routes();

template <>
struct json::ValueSet<InfrastructureCategory> {
  static constexpr std::array<std::string_view, 3> names = {"cross_mrcc", "semaphore",
                                                            "naval_base"};
};

template <>
struct json::Record<Infrastructure> {
  static constexpr std::string_view name = "Infrastructure";
  static constexpr auto fields = std::make_tuple(
      json::field("id", &Infrastructure::id), json::field("name", &Infrastructure::name),
      json::field("category", &Infrastructure::category),
      json::field("latitude", &Infrastructure::latitude),
      json::field("longitude", &Infrastructure::longitude),
      json::field("vhf_channel", &Infrastructure::vhf_channel, json::optional),
      json::field("telephone", &Infrastructure::telephone, json::optional),
      json::field("details", &Infrastructure::details, json::optional));
};

}  // namespace kestrav
