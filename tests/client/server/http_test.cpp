// Request values, named replies and the JSON body reading shared by the POST routes.
#include "client/server/http.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

namespace kestrav {
namespace {

HttpRequest with_content_type(std::optional<std::string> content_type, std::string body = "{}") {
  HttpRequest request;
  request.method = "POST";
  if (content_type) request.headers.emplace_back("Content-Type", *content_type);
  request.body = std::move(body);
  return request;
}

TEST(JsonContentType, AcceptsJsonAndJsonSuffixes) {
  const std::array accepted{
      "application/json",     "application/json; charset=utf-8",        "Application/JSON",
      "application/geo+json", "application/vnd.api+json;charset=utf-8", " application/json "};
  for (const char* value : accepted) {
    SCOPED_TRACE(value);
    EXPECT_TRUE(has_json_content_type(with_content_type(value)));
  }
  // Near misses on either side of the rule: `application/jsonx` only starts with the right
  // subtype, `application/+json` has nothing before its suffix, and `text/json` has the wrong main
  // type.
  const std::array refused{"text/plain",  "application/jsonx",    "application/x-json", "text/json",
                           "json",        "application/json-seq", "application/+json",  "",
                           "application/"};
  for (const char* value : refused) {
    SCOPED_TRACE(value);
    EXPECT_FALSE(has_json_content_type(with_content_type(value)));
  }
  EXPECT_FALSE(has_json_content_type(with_content_type(std::nullopt)));
}

struct Point {
  int x = 0;
};

// Stands in for a record reader: refuses in the two ways readers do, else reads the body's length.
Result<Point, json::JsonError> fake_reader(std::string_view body) {
  if (body == "syntax") {
    return json::JsonError{json::ErrorKind::syntax, "expected value", 1, 1, ""};
  }
  if (body == "data") {
    return json::JsonError{json::ErrorKind::data, "invalid type: string \"x\", expected f64", 1, 30,
                           "position.latitude"};
  }
  if (body == "missing") {
    return json::JsonError{json::ErrorKind::data, "missing field `id`", 1, 2, ""};
  }
  // The length shows that the reader was given the body unchanged: `{"a":1}` must come back as x =
  // 7.
  return Point{static_cast<int>(body.size())};
}

struct BodyCase {
  const char* name;
  std::optional<std::string> content_type;
  std::string body;
  int status;  // 0: read
  const char* text;
};

// The row with `text/plain` and the body "syntax" fixes the order of the checks: were the body
// read first, it would answer 400 instead of 415.
TEST(ReadJsonBody, RefusesAsTheServerLayerDoes) {
  const std::array cases{
      BodyCase{"read", "application/json", "{\"a\":1}", 0, ""},
      BodyCase{"no content type", std::nullopt, "{}", 415,
               "Expected request with `Content-Type: application/json`"},
      BodyCase{"form content type", "application/x-www-form-urlencoded", "{}", 415,
               "Expected request with `Content-Type: application/json`"},
      BodyCase{"content type checked before the body", "text/plain", "syntax", 415,
               "Expected request with `Content-Type: application/json`"},
      BodyCase{"syntax", "application/json", "syntax", 400,
               "Failed to parse the request body as JSON: expected value at line 1 column 1"},
      BodyCase{"data with member path", "application/json", "data", 422,
               "Failed to deserialize the JSON body into the target type: position.latitude: "
               "invalid type: string \"x\", expected f64 at line 1 column 30"},
      BodyCase{"data at the outermost level", "application/json", "missing", 422,
               "Failed to deserialize the JSON body into the target type: missing field `id` at "
               "line 1 column 2"},
  };
  for (const BodyCase& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Point, HttpResponse> read =
        read_json_body<Point>(with_content_type(c.content_type, c.body), fake_reader);
    if (c.status == 0) {
      ASSERT_TRUE(read.ok());
      EXPECT_EQ(read->x, static_cast<int>(c.body.size()));
      continue;
    }
    // An ASSERT, because the lines below call error(), which needs a failed result.
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().status, c.status);
    EXPECT_EQ(read.error().header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(read.error().body, c.text);
  }
}

TEST(SplitTarget, SeparatesPathAndQuery) {
  struct Case {
    const char* target;
    const char* path;
    const char* query;
  };
  const std::array cases{
      Case{"/api/tracks", "/api/tracks", ""},
      Case{"/api/tracks?since=1&x=%20", "/api/tracks", "since=1&x=%20"},
      Case{"/?", "/", ""},
      Case{"http://127.0.0.1:8080/health?x", "/health", "x"},
      Case{"http://127.0.0.1:8080", "/", ""},
      Case{"http://127.0.0.1:8080?q", "/", "q"},
      Case{"*", "*", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    std::string path, query;
    split_target(c.target, path, query);
    EXPECT_EQ(path, c.path);
    EXPECT_EQ(query, c.query);
  }
}

}  // namespace
}  // namespace kestrav
