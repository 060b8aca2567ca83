// Table helpers shared by the record tests: a case is a name, an input and the refusal text
// expected (nullptr when the input is accepted).
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"

namespace kestrav::testing {

struct Case {
  const char* name;
  std::string input;
  const char* error;  // nullptr: accepted
};

// Runs each case through read (text → Result) and checks acceptance or the exact refusal text.
template <class Read>
void check_cases(const std::vector<Case>& cases, Read read) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read(c.input);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.ok()) << r.error().to_string();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text, c.error);
    }
  }
}

// The same text parsed and kept whole first, then read from the held value.
template <class T>
Result<T, json::JsonError> read_held_text(const std::string& text) {
  auto v = json::parse_value(text);
  if (!v.ok()) return v.error();
  return json::read_held<T>(*v);
}

// "[e0,e1,...]" of the first n elements.
inline std::string join_array(const std::vector<std::string>& elems, std::size_t n) {
  std::string s = "[";
  for (std::size_t i = 0; i < n && i < elems.size(); ++i) s += (i ? "," : "") + elems[i];
  return s + "]";
}

using Members = std::vector<std::pair<std::string, std::string>>;  // key, JSON value

// An object of the members in order, leaving out the keys named in `skip` (space-separated) and
// appending the raw `extra` entries.
inline std::string object_of(const Members& members, const std::string& skip = "",
                             const std::string& extra = "") {
  std::vector<std::string> skipped;
  std::istringstream in(skip);
  for (std::string k; in >> k;) skipped.push_back(k);
  std::string s = "{";
  for (const auto& [key, value] : members) {
    bool skip_it = false;
    for (const auto& k : skipped) skip_it = skip_it || k == key;
    if (skip_it) continue;
    s += (s.size() > 1 ? "," : "") + ("\"" + key + "\":") + value;
  }
  if (!extra.empty()) s += (s.size() > 1 ? "," : "") + extra;
  return s + "}";
}

// The members' values as an array of the first n.
inline std::string array_of(const Members& members, std::size_t n) {
  std::vector<std::string> elems;
  for (const auto& m : members) elems.push_back(m.second);
  return join_array(elems, n);
}

}  // namespace kestrav::testing
