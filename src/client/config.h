// The station's configuration record `ClientConfig` and its file "kestrav-client.json": reading,
// the pretty file writer (saved atomically, owner-only), the default record, the data folder and
// the compact answer of the configuration routes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_error.h"
#include "client/server/http.h"

namespace kestrav {

struct ClientConfig {
  std::string client_id;
  std::string vessel_name;
  std::string callsign;
  std::string server_url;
  std::string ws_url;
  std::string gps_source;
  uint32_t gps_baudrate = 0;
  std::string ais_source;
  uint32_t ais_baudrate = 0;
  bool offline_mode = false;
  std::optional<std::string> aisstream_api_key;  // secret: never logged nor answered
  std::optional<std::string> username;
  std::optional<std::string> password;  // secret: never logged nor answered
  bool record_nmea = false;

  bool operator==(const ClientConfig&) const = default;
};

// The host of the COP server that the default record points at.
inline constexpr std::string_view kDefaultServerHost = "cop.brumel.fr";

// The file name of the configuration in the per-user data folder.
inline constexpr std::string_view kConfigFileName = "kestrav-client.json";

// Reads a ClientConfig from one whole JSON text (object or array form); only white space may
// follow the value.
Result<ClientConfig, json::JsonError> read_client_config(std::string_view text);
// The same rules for a request body (UTF-8 checked, refusals carry the member path).
Result<ClientConfig, json::JsonError> read_client_config_body(std::string_view body);

// The pretty file text: two-space indent, one member per line, no final line feed.
std::string client_config_file_text(const ClientConfig& config);

// Reads the file. Errors: "Impossible de lire le fichier de configuration : {path}" (cannot be
// read, or not UTF-8) and "Format JSON invalide dans {path}" (the reader's refusal as cause).
Result<ClientConfig> load_config(const std::filesystem::path& path);

// Writes the record to path, creating its folder first. The text goes to a temporary file of the
// same folder, readable and writable by the owner only, which is flushed to disk and then renamed
// over the old file: a crash leaves either the old file or the new one, never a truncated one.
Result<void> save_config(const ClientConfig& config, const std::filesystem::path& path);

// Removes the temporary files that saves of path cut short by a crash left in its folder
// (".{name}.XXXXXX", and those of its ".invalid" copy). Run at start, before anything saves.
void remove_unfinished_saves(const std::filesystem::path& path);

// Copies an unreadable or invalid configuration file to "{path}.invalid" (owner-only), replacing
// an older copy, so that the defaults written over it do not lose what the operator had.
Result<std::filesystem::path> keep_invalid_config_copy(const std::filesystem::path& path);

// A new default record with a newly drawn client_id: "CLI-" and six upper-case hex digits.
ClientConfig default_client_config();

// The folder of the configuration file, or "." when the path has no folder part.
std::filesystem::path parent_dir_or_current(const std::filesystem::path& config_path);

// 200 "application/json" with the record's compact JSON. The two secrets, password and
// aisstream_api_key, are never written into it, whatever the record holds.
HttpResponse config_json_response(const ClientConfig& config);

inline ClientConfig clone_client_config(const ClientConfig& config) { return config; }

}  // namespace kestrav
