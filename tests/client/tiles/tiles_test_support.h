// Test support for the tiles and update routes: the lines their log targets write, captured for
// the whole process.
#pragma once

#include "support/log_capture.h"

namespace kestrav::test {

inline LogCapture& tiles_log() {
  return LogCapture::installed("kestrav_client::tiles=debug,kestrav_client::update=debug");
}

}  // namespace kestrav::test
