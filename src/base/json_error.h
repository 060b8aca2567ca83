// The refusal that every JSON record reader returns.
#pragma once

#include <cstddef>
#include <string>

namespace kestrav::json {

// Syntax: the text is not JSON, or holds no value where one is needed (an HTTP body answers 400).
// Data: well-formed JSON that does not fit the record (an HTTP body answers 422).
enum class ErrorKind { syntax, data };

struct JsonError {
  ErrorKind kind = ErrorKind::syntax;
  std::string text;   // "missing field `id`", "invalid type: null, expected a string", ...
  std::size_t line = 0;    // from 1; 0 when the refusal has no position (a held value)
  std::size_t column = 0;  // bytes within the line
  std::string path;   // member path where reading stopped ("trail[2].timestamp"); request bodies only

  // The text followed by " at line L column C" when there is a position.
  std::string to_string() const;
  // to_string() prefixed with "path: " when there is a path (the form used by request bodies).
  std::string with_path() const;
};

}  // namespace kestrav::json
