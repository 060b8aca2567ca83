/*
 * Holds the coastal tables as compile-time constants and serves them, with the embedded aerodrome
 * document, as fixed JSON answers. The table rows only view literal text; a request for the
 * infrastructures turns them into owned records, joins the three tables in a set order and keeps
 * the resulting text for later requests. The aerodrome document skips those steps and goes out as
 * stored. No handler here needs the application state, so the routes are bound to plain functions.
 */
#include "client/api/reference.h"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string_view>

namespace kestrav {

namespace detail {
// The document written by scripts/gen_aerodromes.mjs at build time, compiled in under the name
// "aerodromes.json" (src/CMakeLists.txt).
std::optional<std::string_view> aerodrome_file(std::string_view name);
}  // namespace detail

namespace {

// Positions are those of the stations' buildings on public maps, to about a hundred metres.
// Telephone numbers are the centres' published operations lines; the CROSS keep watch on VHF
// channel 16 and on channel 70 for digital selective calling.
constexpr InfrastructureRow kCrossMrcc[] = {
    {"CROSS-GRIS-NEZ", "CROSS Gris-Nez", 50.8714, 1.5839, "VHF 16 / 70", "+33 3 21 87 21 87",
     "MRCC - sauvetage en mer et surveillance du trafic du Pas-de-Calais"},
    {"CROSS-JOBOURG", "CROSS Jobourg", 49.6856, -1.9069, "VHF 16 / 70", "+33 2 33 52 72 13",
     "MRCC - sauvetage en mer et surveillance du trafic de la Manche centrale"},
    {"CROSS-CORSEN", "CROSS Corsen", 48.4147, -4.7914, "VHF 16 / 70", "+33 2 98 89 31 31",
     "MRCC - sauvetage en mer et surveillance du trafic de la Manche ouest et d'Ouessant"},
    {"CROSS-ETEL", "CROSS Étel", 47.6578, -3.2108, "VHF 16 / 70", "+33 2 97 55 35 35",
     "MRCC - sauvetage en mer du golfe de Gascogne"},
    {"CROSS-LA-GARDE", "CROSS Méditerranée", 43.1000, 6.0200, "VHF 16 / 70", "+33 4 94 61 71 10",
     "MRCC - sauvetage en mer de la Méditerranée, à La Garde"},
    {"CROSS-CORSE", "Sous-CROSS Corse", 41.9239, 8.7642, "VHF 16 / 70", "+33 4 95 20 13 63",
     "MRSC - antenne du CROSS Méditerranée à Aspretto, Ajaccio"},
};

// The Navy's signal stations keep watch on VHF channel 16; none publishes a telephone line.
constexpr InfrastructureRow kSemaphores[] = {
    {"SEM-DUNKERQUE", "Sémaphore de Dunkerque", 51.0586, 2.3642, "VHF 16", {},
     "Marine Nationale - Mer du Nord"},
    {"SEM-BOULOGNE", "Sémaphore de Boulogne", 50.7386, 1.5961, "VHF 16", {},
     "Marine Nationale - Manche"},
    {"SEM-DIEPPE", "Sémaphore de Dieppe", 49.9319, 1.0869, "VHF 16", {},
     "Marine Nationale - Manche"},
    {"SEM-FECAMP", "Sémaphore de Fécamp", 49.7689, 0.3672, "VHF 16", {},
     "Marine Nationale - Manche"},
    {"SEM-LA-HEVE", "Sémaphore de la Hève", 49.5106, 0.0681, "VHF 16", {},
     "Marine Nationale - Manche"},
    {"SEM-PORT-EN-BESSIN", "Sémaphore de Port-en-Bessin", 49.3478, -0.7528, "VHF 16", {},
     "Marine Nationale - Manche"},
    {"SEM-BARFLEUR", "Sémaphore de Barfleur", 49.6961, -1.2667, "VHF 16", {},
     "Marine Nationale - Manche"},
    {"SEM-LEVY", "Sémaphore du cap Lévi", 49.6947, -1.4731, "VHF 16", {},
     "Marine Nationale - Manche"},
    {"SEM-LA-HAGUE", "Sémaphore de la Hague", 49.7192, -1.9453, "VHF 16", {},
     "Marine Nationale - Manche"},
    {"SEM-LE-ROC", "Sémaphore du Roc", 48.8347, -1.6106, "VHF 16", {},
     "Marine Nationale - Manche"},
    {"SEM-LE-GROUIN", "Sémaphore du Grouin", 48.7142, -1.8425, "VHF 16", {},
     "Marine Nationale - Manche"},
    {"SEM-SAINT-CAST", "Sémaphore de Saint-Cast", 48.6422, -2.2478, "VHF 16", {},
     "Marine Nationale - Manche"},
    {"SEM-BREHAT", "Sémaphore de Bréhat", 48.8533, -3.0014, "VHF 16", {},
     "Marine Nationale - Manche"},
    {"SEM-PLOUMANACH", "Sémaphore de Ploumanac'h", 48.8325, -3.4764, "VHF 16", {},
     "Marine Nationale - Manche"},
    {"SEM-OUESSANT", "Sémaphore d'Ouessant", 48.4597, -5.1253, "VHF 16", {},
     "Marine Nationale - Atlantique"},
    {"SEM-SAINT-MATHIEU", "Sémaphore de Saint-Mathieu", 48.3303, -4.7717, "VHF 16", {},
     "Marine Nationale - Atlantique"},
    {"SEM-TOULINGUET", "Sémaphore du Toulinguet", 48.2806, -4.6272, "VHF 16", {},
     "Marine Nationale - Atlantique"},
    {"SEM-CAP-DE-LA-CHEVRE", "Sémaphore du cap de la Chèvre", 48.1686, -4.5514, "VHF 16", {},
     "Marine Nationale - Atlantique"},
    {"SEM-POINTE-DU-RAZ", "Sémaphore de la pointe du Raz", 48.0394, -4.7397, "VHF 16", {},
     "Marine Nationale - Atlantique"},
    {"SEM-PENMARCH", "Sémaphore de Penmarc'h", 47.7975, -4.3742, "VHF 16", {},
     "Marine Nationale - Atlantique"},
    {"SEM-BEG-MELEN", "Sémaphore de Beg Melen", 47.6528, -3.5031, "VHF 16", {},
     "Marine Nationale - Atlantique"},
    {"SEM-LE-TALUT", "Sémaphore du Talut", 47.2936, -3.2197, "VHF 16", {},
     "Marine Nationale - Atlantique"},
    {"SEM-CHEMOULIN", "Sémaphore de Chémoulin", 47.2342, -2.2978, "VHF 16", {},
     "Marine Nationale - Atlantique"},
    {"SEM-LES-BALEINES", "Sémaphore des Baleines", 46.2450, -1.5619, "VHF 16", {},
     "Marine Nationale - Atlantique"},
    {"SEM-CHASSIRON", "Sémaphore de Chassiron", 46.0469, -1.4117, "VHF 16", {},
     "Marine Nationale - Atlantique"},
    {"SEM-LA-COUBRE", "Sémaphore de la Coubre", 45.6942, -1.2317, "VHF 16", {},
     "Marine Nationale - Atlantique"},
    {"SEM-CAP-FERRET", "Sémaphore du cap Ferret", 44.6428, -1.2500, "VHF 16", {},
     "Marine Nationale - Atlantique"},
    {"SEM-SOCOA", "Sémaphore de Socoa", 43.3953, -1.6842, "VHF 16", {},
     "Marine Nationale - Atlantique"},
    {"SEM-BEAR", "Sémaphore du cap Béar", 42.5144, 3.1364, "VHF 16", {},
     "Marine Nationale - Méditerranée"},
    {"SEM-SETE", "Sémaphore de Sète", 43.4003, 3.6928, "VHF 16", {},
     "Marine Nationale - Méditerranée"},
    {"SEM-COURONNE", "Sémaphore de Couronne", 43.3308, 5.0536, "VHF 16", {},
     "Marine Nationale - Méditerranée"},
    {"SEM-BEC-DE-L-AIGLE", "Sémaphore du Bec de l'Aigle", 43.1647, 5.6172, "VHF 16", {},
     "Marine Nationale - Méditerranée"},
    {"SEM-CEPET", "Sémaphore du cap Cépet", 43.0767, 5.9403, "VHF 16", {},
     "Marine Nationale - Méditerranée"},
    {"SEM-PORQUEROLLES", "Sémaphore de Porquerolles", 42.9936, 6.2067, "VHF 16", {},
     "Marine Nationale - Méditerranée"},
    {"SEM-CAMARAT", "Sémaphore de Camarat", 43.2008, 6.6764, "VHF 16", {},
     "Marine Nationale - Méditerranée"},
    {"SEM-DRAMONT", "Sémaphore du Dramont", 43.4128, 6.8475, "VHF 16", {},
     "Marine Nationale - Méditerranée"},
    {"SEM-LA-GAROUPE", "Sémaphore de la Garoupe", 43.5636, 7.1331, "VHF 16", {},
     "Marine Nationale - Méditerranée"},
    {"SEM-CAP-FERRAT", "Sémaphore du cap Ferrat", 43.6836, 7.3278, "VHF 16", {},
     "Marine Nationale - Méditerranée"},
    {"SEM-PERTUSATO", "Sémaphore de Pertusato", 41.3772, 9.1783, "VHF 16", {},
     "Marine Nationale - Méditerranée"},
    {"SEM-LA-PARATA", "Sémaphore de la Parata", 41.9086, 8.6131, "VHF 16", {},
     "Marine Nationale - Méditerranée"},
    {"SEM-REVELLATA", "Sémaphore de la Revellata", 42.5850, 8.7267, "VHF 16", {},
     "Marine Nationale - Méditerranée"},
    {"SEM-SAGRO", "Sémaphore du cap Sagro", 42.7961, 9.4897, "VHF 16", {},
     "Marine Nationale - Méditerranée"},
};

// The naval ports' harbour watch answers on VHF channel 16; the air stations and the commandos'
// base have no harbour channel. No published telephone line is carried for any of them.
constexpr InfrastructureRow kNavalBases[] = {
    {"BASE-BREST", "Base navale de Brest", 48.3800, -4.4944, "VHF 16", {},
     "Port militaire de la façade Atlantique"},
    {"BASE-TOULON", "Base navale de Toulon", 43.1189, 5.9175, "VHF 16", {},
     "Port militaire de la façade Méditerranée, port d'attache du groupe aéronaval"},
    {"BASE-CHERBOURG", "Base navale de Cherbourg", 49.6481, -1.6306, "VHF 16", {},
     "Port militaire de la façade Manche et mer du Nord"},
    {"BASE-LORIENT", "Base navale de Lorient", 47.7447, -3.3544, "VHF 16", {},
     "Port militaire du sud de la Bretagne"},
    {"BASE-LANESTER", "Base des fusiliers marins et commandos", 47.7581, -3.3397, {}, {},
     "Base des forces spéciales de la Marine, à Lanester"},
    {"BASE-LANDIVISIAU", "Base d'aéronautique navale de Landivisiau", 48.5303, -4.1516, {}, {},
     "Base de l'aviation embarquée de chasse"},
    {"BASE-LANVEOC", "Base d'aéronautique navale de Lanvéoc-Poulmic", 48.2817, -4.4450, {}, {},
     "Base des hélicoptères de la Marine en rade de Brest"},
    {"BASE-HYERES", "Base d'aéronautique navale de Hyères", 43.0972, 6.1461, {}, {},
     "Base des hélicoptères de la Marine en Méditerranée"},
};

// Keeps a missing text missing: the {} in a table row becomes an empty optional, not an optional
// holding "". BASE-LANVEOC, for one, ends up with neither a VHF channel nor a telephone, while its
// details are copied.
std::optional<std::string> owned(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

}  // namespace

// The three accessors give views of arrays with static storage, so a span and the texts its rows
// point to stay valid as long as the program runs. The length comes from the array itself: a row
// added to a table is picked up here without touching a count.
std::span<const InfrastructureRow> cross_mrcc_rows() { return kCrossMrcc; }
std::span<const InfrastructureRow> semaphore_rows() { return kSemaphores; }
std::span<const InfrastructureRow> naval_base_rows() { return kNavalBases; }

// A table row carries no category, so the one passed in is put on every record of the span. Caller
// and table have to be paired correctly, because nothing in the row contradicts a wrong category.
// An empty span gives an empty vector.
std::vector<Infrastructure> infrastructure_rows(std::span<const InfrastructureRow> rows,
                                                InfrastructureCategory category) {
  std::vector<Infrastructure> out;
  // One record is made per row, so a single allocation is enough for the loop.
  out.reserve(rows.size());
  for (const InfrastructureRow& row : rows) {
    // Values are matched to the members of Infrastructure by position. Latitude and longitude are
    // both double, so swapping them, here or in a table row, still compiles and puts the marker in
    // the wrong place. The same holds for the three optional texts at the end.
    out.push_back(Infrastructure{std::string(row.id), std::string(row.name), category, row.latitude,
                                 row.longitude, owned(row.vhf_channel), owned(row.telephone),
                                 owned(row.details)});
  }
  return out;
}

// Builds the list anew at each call; list_infrastructures is what keeps the result. The total is 6
// centres, 42 semaphores and 8 bases, 56 in all, a figure the header states and that has to follow
// when a row is added or removed.
std::vector<Infrastructure> all_infrastructures() {
  std::vector<Infrastructure> out;
  // The order of these pairs is the order of the JSON array: centres take indexes 0 to 5,
  // semaphores 6 to 47, bases 48 to 55. This is also the only place where each table is tied to
  // its category, so a new table needs a pair here to be served.
  for (auto [rows, category] : {std::pair{cross_mrcc_rows(), InfrastructureCategory::cross_mrcc},
                                std::pair{semaphore_rows(), InfrastructureCategory::semaphore},
                                std::pair{naval_base_rows(), InfrastructureCategory::naval_base}}) {
    // Held in a named variable because the iterators below must refer to a vector that lives until
    // the insertion is done.
    std::vector<Infrastructure> part = infrastructure_rows(rows, category);
    // The move iterators hand the strings over instead of copying them a second time; the emptied
    // records are dropped at the end of the pass.
    out.insert(out.end(), std::make_move_iterator(part.begin()),
               std::make_move_iterator(part.end()));
  }
  return out;
}

// The view points into the program image, so callers may keep it without owning anything.
std::string_view aerodrome_document() {
  // The name has to be exactly the one the build registers: the result is dereferenced directly,
  // so a renamed document must be changed here as well.
  return *detail::aerodrome_file("aerodromes.json");
}

// Initialisation of a static local runs once even if several first requests arrive together; the
// others wait for it. Later requests do no serialising at all.
boost::asio::awaitable<HttpResponse> list_infrastructures(HttpRequest&) {
  // The table never changes: its JSON is written once, at the first request.
  static const std::string document = json::to_json(all_infrastructures());
  // The text is static rather than local to the coroutine, so it is still there after this frame
  // is gone and while a response is being sent.
  co_return constant_response(kJsonContentType, document);
}

// Needs no static of its own, unlike the infrastructures: the bytes are already JSON text in the
// program image. The final line feed is sent along with the rest.
boost::asio::awaitable<HttpResponse> get_aerodromes(HttpRequest&) {
  // Served from the embedded bytes themselves: never copied, parsed or rebuilt.
  co_return constant_response(kJsonContentType, aerodrome_document());
}

// The infrastructures answer under both an unversioned and a "v1" path with the same handler, so
// the two cannot drift apart. The aerodromes exist under "v1" only.
std::vector<Route> reference_routes() {
  return {
      route("GET", "/api/infrastructures", list_infrastructures),
      route("GET", "/api/v1/infrastructures", list_infrastructures),
      route("GET", "/api/v1/aerodromes", get_aerodromes),
  };
}

}  // namespace kestrav
