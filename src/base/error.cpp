/*
 * Flattens an error into text by following its cause links from the outermost inward.
 */
#include "base/error.h"

namespace kestrav {

std::string Error::chain() const {
  std::string out = message_;
  for (const Error* c = cause(); c != nullptr; c = c->cause()) {
    out += ": ";
    out += c->message();
  }
  return out;
}

}  // namespace kestrav
