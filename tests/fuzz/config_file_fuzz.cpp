// The configuration file: read from disk as at the start, then saved and read again, which must
// give the same record and the same text; the record's compact answer must read back too.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "client/config.h"
#include "client/server/http.h"
#include "fuzz_support.h"

namespace {

// A folder of this process's own for the files, removed at exit.
const std::filesystem::path& work_dir() {
  static const std::filesystem::path dir = [] {
    std::filesystem::path base = std::filesystem::temp_directory_path();
    if (std::filesystem::is_directory("/dev/shm")) base = "/dev/shm";
    std::string pattern = (base / "kestrav-fuzz-config-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    std::atexit([] { std::filesystem::remove_all(work_dir()); });
    return std::filesystem::path(pattern);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kestrav::fuzz::require;
  kestrav::fuzz::install_silent_logger();
  const std::filesystem::path input = work_dir() / "kestrav-client.json";
  {
    std::ofstream out(input, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  kestrav::Result<kestrav::ClientConfig> loaded = kestrav::load_config(input);
  if (!loaded.ok()) return 0;

  const std::filesystem::path saved = work_dir() / "saved" / "kestrav-client.json";
  require(kestrav::save_config(*loaded, saved).ok(), "a record read can be saved");
  kestrav::Result<kestrav::ClientConfig> reloaded = kestrav::load_config(saved);
  require(reloaded.ok() && *reloaded == *loaded, "a saved record reads back the same");
  require(kestrav::client_config_file_text(*reloaded) == kestrav::client_config_file_text(*loaded),
          "a saved record saves the same text again");

  // The compact answer leaves the secrets out and reads back as the rest of the record.
  const kestrav::HttpResponse answer = kestrav::config_json_response(*loaded);
  auto shown = kestrav::read_client_config_body(answer.body);
  kestrav::ClientConfig expected = *loaded;
  expected.password.reset();
  expected.aisstream_api_key.reset();
  require(answer.status == 200 && shown.ok() && *shown == expected,
          "the compact answer reads back without the secrets");
  return 0;
}
