/*
 * Checks two sets of reference data: the infrastructure records and the embedded aerodrome
 * document. Tests look at the records or the raw text directly, or send a GET through a Router
 * built from reference_routes(), with no socket involved, and compare the response body with that
 * same source. JSON is parsed back and its keys are compared in order, so key order is part of
 * what is tested. The aerodrome tests share a fixture that parses the document anew before each of
 * them. Expected counts, statuses and titles are written out here, so a change in the data can
 * need a matching change in these tests.
 */
#include "client/api/reference.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "client/server/router.h"

namespace kestrav {
namespace {

// Runs the router's coroutine to its end on an io_context that lives only for this call. The path
// goes unchanged into both target and path, so a query string would not be split off. An exception
// thrown by the handler is rethrown here by future.get().
HttpResponse serve(const Router& router, std::string path) {
  boost::asio::io_context io;
  HttpRequest request;
  request.method = "GET";
  request.target = path;
  request.path = path;
  request.headers = {{"Host", "127.0.0.1:8080"}, {"Authorization", "Bearer whatever"}};
  // The lambda holds request and router by reference, which works because io.run() finishes the
  // coroutine before this function returns.
  auto future = boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<HttpResponse> { co_return co_await router.handle(request); },
      boost::asio::use_future);
  // Must come before future.get(): the coroutine advances only inside run() on this thread, so
  // waiting on the future first would block forever.
  io.run();
  return future.get();
}

// Keeps the keys in the order of the parsed members, so comparing the result with a list checks
// order as well as presence.
std::vector<std::string> keys_of(const json::Value& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.members) keys.push_back(key);
  return keys;
}

// Goes by how the value is stored, not by its size: a whole number held as f64 does not count as
// an integer.
bool is_integer(const json::Value& v) {
  return v.kind == json::Value::Kind::u64 || v.kind == json::Value::Kind::i64;
}
bool is_number(const json::Value& v) { return is_integer(v) || v.kind == json::Value::Kind::f64; }
// Reads the field that matches the kind. Anything that is neither u64 nor i64 falls through to f,
// so call it only on a value known to be a number.
double number_of(const json::Value& v) {
  return v.kind == json::Value::Kind::u64   ? static_cast<double>(v.u)
         : v.kind == json::Value::Kind::i64 ? static_cast<double>(v.i)
                                            : v.f;
}
bool is_string(const json::Value& v) { return v.kind == json::Value::Kind::string; }

// ----------------------------------------------------------------------------------------------
// Infrastructures

TEST(Infrastructures, FiftySixRecordsInCategoryOrder) {
  std::vector<Infrastructure> all = all_infrastructures();
  // Fatal on a mismatch, because the loops below index 6 + 42 + 8 = 56 records without checking
  // the size again.
  ASSERT_EQ(all.size(), 56u);
  const std::array<std::pair<InfrastructureCategory, std::size_t>, 3> groups = {
      {{InfrastructureCategory::cross_mrcc, 6},
       {InfrastructureCategory::semaphore, 42},
       {InfrastructureCategory::naval_base, 8}}};
  // Runs on across the groups instead of restarting: 0 to 5 are cross_mrcc, 6 to 47 semaphore, 48
  // to 55 naval_base.
  std::size_t i = 0;
  for (auto [category, count] : groups) {
    for (std::size_t n = 0; n < count; ++n, ++i) {
      SCOPED_TRACE(all[i].id);
      EXPECT_EQ(all[i].category, category);
    }
  }
}

TEST(Infrastructures, RowsFollowTheirCategoryRules) {
  // Capitals, then at least one hyphenated group of capitals or digits: "SEM-TEST" matches, "SEM"
  // alone does not.
  const std::regex id_form("[A-Z]+(-[A-Z0-9]+)+");
  std::set<std::string> ids;
  for (const Infrastructure& item : all_infrastructures()) {
    SCOPED_TRACE(item.id);
    EXPECT_TRUE(ids.insert(item.id).second) << "duplicate id";
    EXPECT_TRUE(std::regex_match(item.id, id_form));
    EXPECT_FALSE(item.name.empty());
    // Metropolitan France and Corsica.
    EXPECT_GT(item.latitude, 41.0);
    EXPECT_LT(item.latitude, 51.5);
    EXPECT_GT(item.longitude, -5.5);
    EXPECT_LT(item.longitude, 9.6);
    if (item.telephone) {
      EXPECT_TRUE(item.telephone->starts_with("+33 ")) << *item.telephone;
    }
    // Fatal because the semaphore case dereferences details.
    ASSERT_TRUE(item.details.has_value());
    switch (item.category) {
      case InfrastructureCategory::cross_mrcc:
        EXPECT_TRUE(item.id.starts_with("CROSS-"));
        EXPECT_TRUE(item.vhf_channel.has_value());
        EXPECT_TRUE(item.telephone.has_value());
        break;
      case InfrastructureCategory::semaphore:
        EXPECT_TRUE(item.id.starts_with("SEM-"));
        // Comparing the optional with a text also fails when it is empty, so this checks presence
        // and value together.
        EXPECT_EQ(item.vhf_channel, "VHF 16");
        EXPECT_FALSE(item.telephone.has_value());
        EXPECT_TRUE(item.details->starts_with("Marine Nationale - ")) << *item.details;
        break;
      // Naval bases may have a radio channel or a telephone or neither; only the id prefix is
      // fixed for them.
      case InfrastructureCategory::naval_base:
        EXPECT_TRUE(item.id.starts_with("BASE-"));
        break;
    }
  }
}

TEST(Infrastructures, ObjectsKeepKeyOrderAndLeaveOutAbsentTexts) {
  Router router(reference_routes());
  HttpResponse response = serve(router, "/api/infrastructures");
  ASSERT_EQ(response.status, 200);
  EXPECT_EQ(response.header("Content-Type"), "application/json");
  EXPECT_TRUE(response.body_bytes().starts_with(
      "[{\"id\":\"CROSS-GRIS-NEZ\",\"name\":\"CROSS Gris-Nez\",\"category\":\"cross_mrcc\","))
      << response.body_bytes().substr(0, 120);
  // An absent text must leave out its key, not write a null. The search covers the whole body, so
  // a record text containing these letters would fail too.
  EXPECT_EQ(response.body_bytes().find("null"), std::string::npos);

  auto parsed = json::parse_value(response.body_bytes());
  ASSERT_TRUE(parsed.ok());
  const json::Value& list = parsed.value();
  ASSERT_EQ(list.items.size(), 56u);
  std::vector<Infrastructure> records = all_infrastructures();
  const std::vector<std::string> fixed = {"id", "name", "category", "latitude", "longitude"};
  for (std::size_t i = 0; i < list.items.size(); ++i) {
    const json::Value& object = list.items[i];
    const Infrastructure& record = records[i];
    SCOPED_TRACE(record.id);
    // The optional keys follow the five fixed ones in this order. A record with a channel and
    // details but no telephone expects seven keys, with details straight after vhf_channel.
    std::vector<std::string> expected = fixed;
    if (record.vhf_channel) expected.push_back("vhf_channel");
    if (record.telephone) expected.push_back("telephone");
    if (record.details) expected.push_back("details");
    EXPECT_EQ(keys_of(object), expected);
    EXPECT_EQ(object.find("id")->s, record.id);
    EXPECT_EQ(object.find("category")->s, json::value_name(record.category));
    // Exact equality on purpose of the format: the written digits must parse back to the very same
    // double, with no tolerance.
    EXPECT_EQ(number_of(*object.find("latitude")), record.latitude);
    EXPECT_EQ(number_of(*object.find("longitude")), record.longitude);
  }
}

TEST(Infrastructures, BothPathsServeTheSameList) {
  Router router(reference_routes());
  HttpResponse plain = serve(router, "/api/infrastructures");
  HttpResponse versioned = serve(router, "/api/v1/infrastructures");
  EXPECT_EQ(versioned.status, 200);
  EXPECT_EQ(plain.body_bytes(), versioned.body_bytes());
  // Ties the served body to a fresh serialisation of the records, so two identical but wrong
  // responses would still fail.
  EXPECT_EQ(plain.body_bytes(), json::to_json(all_infrastructures()));
}

TEST(Infrastructures, WritesNumbersShortestAndTextsAsUtf8) {
  Infrastructure item{"SEM-TEST", "Sémaphore \"essai\"", InfrastructureCategory::semaphore,
                      48.0, -4.7397, "VHF 16", std::nullopt, std::nullopt};
  // A whole coordinate keeps its ".0", -4.7397 gains no extra digits, the quotes are escaped while
  // é stays as raw UTF-8, and the two empty optionals leave no keys.
  EXPECT_EQ(json::to_json(item),
            "{\"id\":\"SEM-TEST\",\"name\":\"Sémaphore \\\"essai\\\"\",\"category\":\"semaphore\","
            "\"latitude\":48.0,\"longitude\":-4.7397,\"vhf_channel\":\"VHF 16\"}");
}

// ----------------------------------------------------------------------------------------------
// Aerodrome document

std::string read_file(const std::string& path) {
  // Binary mode keeps line ends untouched for the byte comparison. A file that cannot be opened
  // gives an empty string, which the caller has to rule out.
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Holds the parsed document for one test. A fatal failure in SetUp makes GoogleTest skip the test
// body, so the tests can use root_ without checking the parse again. References taken from root_
// stay valid for the whole test.
class AerodromeDocument : public ::testing::Test {
 protected:
  void SetUp() override {
    auto parsed = json::parse_value(aerodrome_document());
    ASSERT_TRUE(parsed.ok()) << parsed.error().to_string();
    root_ = std::move(parsed).value();
  }
  const json::Value& entries() const { return *root_.find("aerodromes"); }
  json::Value root_;
};

TEST_F(AerodromeDocument, IsTheGeneratedFileServedByteForByte) {
  std::string generated = read_file(KESTRAV_BINARY_DIR "/src/generated/aerodromes.json");
  ASSERT_FALSE(generated.empty());
  // Compared inside EXPECT_TRUE, so a mismatch prints the short message and not both whole
  // documents.
  EXPECT_TRUE(generated == aerodrome_document()) << "embedded bytes differ from the generated file";

  Router router(reference_routes());
  HttpResponse first = serve(router, "/api/v1/aerodromes");
  HttpResponse second = serve(router, "/api/v1/aerodromes");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.header("Content-Type"), "application/json");
  ASSERT_EQ(first.headers.size(), 1u) << "the route sets no other header";
  EXPECT_TRUE(first.body_bytes() == aerodrome_document());
  // Served from the embedded bytes, not from a copy of them.
  EXPECT_EQ(first.body_bytes().data(), aerodrome_document().data());
  // The second request must point at the same bytes too, which shows that serving the first one
  // did not use them up.
  EXPECT_EQ(second.body_bytes().data(), aerodrome_document().data());
  EXPECT_EQ(serve(router, "/api/aerodromes").status, 404) << "no /api twin";
}

TEST_F(AerodromeDocument, IsCompactUtf8WithOneFinalLineFeed) {
  std::string_view text = aerodrome_document();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  // The first line feed is also the last byte, so there is exactly one. For "{}\n" the size is 3
  // and the position found is 2.
  EXPECT_EQ(text.find('\n'), text.size() - 1);
  // Blanks are allowed inside strings only, so the scan tracks whether it is between quotes.
  bool in_string = false;
  // Stops before the final line feed, which would otherwise count as a blank, and keeps text[i +
  // 1] in range.
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Nothing non-ASCII is escaped (and the data has no control characters).
        EXPECT_NE(text[i + 1], 'u') << "escaped character at byte " << i;
        // Steps over the escaped character, so an escaped quote does not end the string and the
        // second of two backslashes does not start a new escape.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else {
      ASSERT_TRUE(c != ' ' && c != '\t' && c != '\r' && c != '\n') << "blank at byte " << i;
    }
  }
}

TEST_F(AerodromeDocument, HeaderKeysAndForms) {
  // A snapshot of OurAirports, not an AIRAC edition: no cycle or period of validity is claimed,
  // and the source says what is derived.
  EXPECT_EQ(keys_of(root_),
            (std::vector<std::string>{"source", "airac_cycle", "effective_from", "effective_to",
                                      "generated_at", "aerodromes"}));
  // The snapshot is no AIRAC edition: no cycle and no validity dates.
  for (const char* key : {"airac_cycle", "effective_from", "effective_to"}) {
    SCOPED_TRACE(key);
    // The key must be present and hold null, unlike the infrastructure objects, where an absent
    // value drops its key.
    ASSERT_NE(root_.find(key), nullptr);
    EXPECT_EQ(root_.find(key)->kind, json::Value::Kind::null);
  }
  const std::string& source = root_.find("source")->s;
  EXPECT_TRUE(source.starts_with("OurAirports")) << source;
  EXPECT_NE(source.find("ministère des Armées"), std::string::npos) << source;
  EXPECT_NE(source.find("pas une édition AIRAC"), std::string::npos) << source;
  const std::string& generated_at = root_.find("generated_at")->s;
  EXPECT_TRUE(generated_at.ends_with("Z"));
  EXPECT_TRUE(parse_time(generated_at).ok()) << generated_at;
  EXPECT_EQ(root_.find("aerodromes")->kind, json::Value::Kind::array);
}

TEST_F(AerodromeDocument, DefenceAerodromesComeFromTheirList) {
  struct Case {
    const char* id;
    bool civil;
    bool military;
    const char* status;
  };
  // In these rows the status text goes with the flags: both set gives "Mixte", military alone
  // "Militaire", civil alone "Civil".
  const std::vector<Case> cases = {
      {"LFRH", true, true, "Mixte / Ouvert à la CAP"},        // Lorient Lann-Bihoué
      {"LFTH", true, true, "Mixte / Ouvert à la CAP"},        // Hyères Le Palyvestre
      {"LFBD", true, true, "Mixte / Ouvert à la CAP"},        // Bordeaux-Mérignac, BA 106
      {"LFRL", false, true, "Militaire / Réservé à l'Etat"},  // Lanvéoc-Poulmic
      {"LFRJ", false, true, "Militaire / Réservé à l'Etat"},  // Landivisiau
      {"LFOA", false, true, "Militaire / Réservé à l'Etat"},  // Avord
      {"LFMC", false, true, "Militaire / Réservé à l'Etat"},  // Le Luc-Le Cannet
      {"LFRB", true, false, "Civil / Ouvert à la CAP"},       // Brest Bretagne
      // Closed as an air base: its English name in the source no longer makes it military.
      {"LFBF", true, false, "Civil / Ouvert à la CAP"},  // Toulouse-Francazal
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Stays null when no entry has the id, and the assertion after the search then ends the test
    // before the remaining cases.
    const json::Value* entry = nullptr;
    for (const json::Value& e : entries().items) {
      if (e.find("id")->s == c.id) entry = &e;
    }
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->find("civil")->b, c.civil);
    EXPECT_EQ(entry->find("military")->b, c.military);
    EXPECT_EQ(entry->find("status")->s, c.status);
  }
  // A place is never neither civil nor military, and only aerodromes are military.
  for (const json::Value& e : entries().items) {
    SCOPED_TRACE(e.find("id")->s);
    EXPECT_TRUE(e.find("civil")->b || e.find("military")->b);
    if (e.find("category")->s == "heliport") {
      EXPECT_FALSE(e.find("military")->b);
    }
  }
}

TEST_F(AerodromeDocument, EntriesFollowTheFormat) {
  // Compared as a whole for each entry, so a missing, extra or moved key fails.
  const std::vector<std::string> entry_keys = {
      "id",       "icao",      "name",         "category", "status",  "civil",   "military",
      "latitude", "longitude", "elevation_ft", "runways",  "radios", "sections"};
  const std::set<std::string> statuses = {"Civil / Ouvert à la CAP",
                                          "Transport public à la demande",
                                          "Civil / Restreint",
                                          "Usage restreint",
                                          "Militaire / Restreint",
                                          "Réservé aux administrations de l'Etat",
                                          "Militaire / Réservé à l'Etat",
                                          "Circulation aérienne publique",
                                          "Mixte / Ouvert à la CAP",
                                          "Privé"};
  const std::set<std::string> services = {"APP", "TWR", "VDF", "A/A", "UDF",
                                          "ATIS", "AFIS", "PAR", "FIS", "SRE"};
  // Order matters here: the sections of an entry must follow this sequence.
  const std::vector<std::string> titles = {"Horaires", "Sauvetage et lutte incendie",
                                           "Services médicaux", "Escale", "Météo"};
  const std::regex icao_form("[A-Z]{4}");
  const std::regex heliport_id("H(-[A-Z0-9]+)+");
  // Two digits with an optional side letter, such as "09" or "27L".
  const std::regex designator("\\d{2}[LRC]?");
  // Frequencies are texts with exactly three decimals: "118.500" matches, "118.5" does not.
  const std::regex frequency("\\d{3}\\.\\d{3}");
  // The slash has a no-break space on each side, so a surface written with ordinary spaces does
  // not match.
  const std::string nbsp_slash = "\u00a0/\u00a0";

  ASSERT_FALSE(entries().items.empty());
  std::set<std::string> ids;
  std::size_t aerodromes = 0;
  // Set at the first heliport and never reset, so an aerodrome appearing later disagrees with it
  // and fails the order check.
  bool in_heliports = false;
  std::string previous_name;
  for (const json::Value& entry : entries().items) {
    const std::string& id = entry.find("id")->s;
    SCOPED_TRACE(id);
    ASSERT_EQ(keys_of(entry), entry_keys);
    EXPECT_TRUE(ids.insert(id).second) << "duplicate id";

    const std::string& category = entry.find("category")->s;
    ASSERT_TRUE(category == "aerodrome" || category == "heliport") << category;
    const std::string& name = entry.find("name")->s;
    // Aerodromes first, then heliports, each group ordered by name.
    if (category == "heliport" && !in_heliports) {
      in_heliports = true;
      // Name order starts again for the heliports, whose first name may sort before the last
      // aerodrome's.
      previous_name.clear();
    }
    EXPECT_EQ(category == "heliport", in_heliports) << "aerodrome after the heliports";
    // Compares bytes and accepts equal names, since only ids have to be unique.
    EXPECT_LE(previous_name, name);
    previous_name = name;
    if (category == "aerodrome") ++aerodromes;

    const json::Value& icao = *entry.find("icao");
    // Only a heliport may lack an ICAO code, and its id then takes the "H-" form. Any entry with a
    // code, heliport or not, uses that code as its id.
    if (icao.is_null()) {
      EXPECT_EQ(category, "heliport");
      EXPECT_TRUE(std::regex_match(id, heliport_id));
    } else {
      ASSERT_TRUE(is_string(icao));
      EXPECT_TRUE(std::regex_match(icao.s, icao_form));
      EXPECT_EQ(id, icao.s);
    }
    EXPECT_FALSE(name.empty());
    // Catches ASCII lower case only; accented letters are several bytes in UTF-8, so the next loop
    // searches for them as whole sequences.
    for (char c : name) EXPECT_FALSE(c >= 'a' && c <= 'z') << name;
    for (std::string_view accent : {"É", "È", "Ê", "À", "Â", "Ô", "Î", "Ç", "é", "è", "ô"}) {
      EXPECT_EQ(name.find(accent), std::string::npos) << name;
    }
    EXPECT_TRUE(statuses.contains(entry.find("status")->s)) << entry.find("status")->s;
    EXPECT_EQ(entry.find("civil")->kind, json::Value::Kind::boolean);
    EXPECT_EQ(entry.find("military")->kind, json::Value::Kind::boolean);
    for (const char* key : {"latitude", "longitude"}) {
      const json::Value& v = *entry.find(key);
      ASSERT_TRUE(is_number(v));
      // With at most six decimals the scaled value is whole apart from binary rounding, which the
      // tolerance absorbs: 47.123456 gives 47123456, while 47.1234567 gives 47123456.7 and misses
      // by 0.3.
      double scaled = number_of(v) * 1e6;
      EXPECT_NEAR(scaled, std::round(scaled), 1e-3) << key << " has more than six decimals";
    }
    EXPECT_TRUE(is_integer(*entry.find("elevation_ft")));

    const json::Value& runways = *entry.find("runways");
    ASSERT_EQ(runways.kind, json::Value::Kind::array);
    for (const json::Value& runway : runways.items) {
      ASSERT_EQ(keys_of(runway),
                (std::vector<std::string>{"designator", "length_m", "width_m", "surface"}));
      EXPECT_TRUE(std::regex_match(runway.find("designator")->s, designator));
      EXPECT_TRUE(is_integer(*runway.find("length_m")));
      EXPECT_TRUE(is_integer(*runway.find("width_m")));
      const std::string& surface = runway.find("surface")->s;
      // An unknown surface is an empty text; otherwise it must contain the spaced slash.
      EXPECT_TRUE(surface.empty() || surface.find(nbsp_slash) != std::string::npos) << surface;
    }
    const json::Value& radios = *entry.find("radios");
    ASSERT_EQ(radios.kind, json::Value::Kind::array);
    for (const json::Value& radio : radios.items) {
      ASSERT_EQ(keys_of(radio), (std::vector<std::string>{"service", "callsign", "frequency"}));
      EXPECT_TRUE(services.contains(radio.find("service")->s)) << radio.find("service")->s;
      EXPECT_TRUE(is_string(*radio.find("callsign")));
      EXPECT_TRUE(std::regex_match(radio.find("frequency")->s, frequency));
    }
    const json::Value& sections = *entry.find("sections");
    ASSERT_EQ(sections.kind, json::Value::Kind::array);
    // Index in titles from which the next section's title is searched. Titles may be left out but
    // not repeated or swapped: "Horaires" at 0 moves it to 1, then "Météo" at 4 moves it to 5.
    std::size_t next_title = 0;
    for (const json::Value& section : sections.items) {
      ASSERT_EQ(keys_of(section), (std::vector<std::string>{"title", "fields"}));
      auto at = std::find(titles.begin() + next_title, titles.end(), section.find("title")->s);
      EXPECT_NE(at, titles.end()) << "unknown or misplaced title";
      next_title = at - titles.begin() + 1;
      const json::Value& fields = *section.find("fields");
      EXPECT_GE(fields.items.size(), 1u);
      EXPECT_LE(fields.items.size(), 12u);
      for (const json::Value& pair : fields.items) {
        // Each field is an array of two texts, not an object. The size check is fatal because both
        // items are indexed next.
        ASSERT_EQ(pair.items.size(), 2u);
        EXPECT_TRUE(is_string(pair.items[0]) && is_string(pair.items[1]));
      }
    }
  }
  EXPECT_GT(aerodromes, 0u);
  // The flag also shows that at least one heliport was seen, so neither group can be empty
  // unnoticed.
  EXPECT_TRUE(in_heliports) << "no heliport";
}

}  // namespace
}  // namespace kestrav
