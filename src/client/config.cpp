#include "client/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

#include "base/json.h"
#include "base/text.h"

namespace kestrav {

namespace {

std::string system_error_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// Writes all of text to fd, retrying short writes and interruptions.
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The name of the temporary files of target's saves, before the six characters that mkostemp
// draws.
std::string temporary_prefix(const std::filesystem::path& target) {
  return "." + target.filename().string() + ".";
}

// Writes text to a new owner-only temporary file next to target, flushes it to disk and renames
// it over target. On failure the temporary file is removed and errno's text returned.
Result<void> replace_file_atomically(const std::filesystem::path& target, std::string_view text) {
  std::filesystem::path dir = target.parent_path();
  std::string pattern = (dir / (temporary_prefix(target) + "XXXXXX")).string();
  // mkostemp creates the file with mode 0600, whatever the process's umask; close-on-exec keeps it
  // out of the processes the window starts.
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return Error(system_error_text(errno));
  auto fail = [&](int error) -> Result<void> {
    ::close(fd);
    ::unlink(pattern.c_str());
    return Error(system_error_text(error));
  };
  if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) return fail(errno);
  if (!write_all(fd, text)) return fail(errno);
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    int error = errno;
    ::unlink(pattern.c_str());
    return Error(system_error_text(error));
  }
  if (::rename(pattern.c_str(), target.c_str()) != 0) {
    int error = errno;
    ::unlink(pattern.c_str());
    return Error(system_error_text(error));
  }
  // Makes the rename itself durable; a folder that cannot be opened or flushed changes nothing
  // about the file, which is already in place.
  int dir_fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    (void)::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

// The whole file, or the system's text of why it cannot be opened or read (a folder in the file's
// place opens but does not read).
Result<std::string> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error(system_error_text(errno));
  std::string text;
  char chunk[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      text.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      const int error = errno;
      ::close(fd);
      return Error(system_error_text(error));
    }
  }
  ::close(fd);
  return text;
}

}  // namespace

}  // namespace kestrav

namespace kestrav::json {

template <>
struct Record<ClientConfig> {
  static constexpr std::string_view name = "ClientConfig";
  static constexpr auto fields = std::make_tuple(
      field("client_id", &ClientConfig::client_id),
      field("vessel_name", &ClientConfig::vessel_name), field("callsign", &ClientConfig::callsign),
      field("server_url", &ClientConfig::server_url), field("ws_url", &ClientConfig::ws_url),
      field("gps_source", &ClientConfig::gps_source),
      field("gps_baudrate", &ClientConfig::gps_baudrate),
      field("ais_source", &ClientConfig::ais_source),
      field("ais_baudrate", &ClientConfig::ais_baudrate),
      field("offline_mode", &ClientConfig::offline_mode),
      // May be left off the end of the array form too; null reads as absent.
      field("aisstream_api_key", &ClientConfig::aisstream_api_key, defaulted),
      field("username", &ClientConfig::username, defaulted),
      field("password", &ClientConfig::password, defaulted),
      field("record_nmea", &ClientConfig::record_nmea, defaulted));
};

}  // namespace kestrav::json

namespace kestrav {

Result<ClientConfig, json::JsonError> read_client_config(std::string_view text) {
  return json::read<ClientConfig>(text);
}

Result<ClientConfig, json::JsonError> read_client_config_body(std::string_view body) {
  return json::read_body<ClientConfig>(body);
}

std::string client_config_file_text(const ClientConfig& config) {
  return json::to_pretty_json(config);
}

Result<ClientConfig> load_config(const std::filesystem::path& path) {
  const std::string shown = path.string();
  auto read_failure = [&](std::string cause) {
    return Error("Impossible de lire le fichier de configuration : " + shown,
                 Error(std::move(cause)));
  };
  Result<std::string> read = read_whole_file(path);
  if (!read.ok()) return read_failure(read.error().message());
  const std::string& text = *read;
  if (!is_valid_utf8(text)) return read_failure("stream did not contain valid UTF-8");
  Result<ClientConfig, json::JsonError> config = read_client_config(text);
  if (!config.ok()) {
    return Error("Format JSON invalide dans " + shown, Error(config.error().to_string()));
  }
  return std::move(config).value();
}

Result<void> save_config(const ClientConfig& config, const std::filesystem::path& path) {
  std::filesystem::path dir = path.parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return Error(ec.message());
  }
  Result<void> written = replace_file_atomically(path, client_config_file_text(config));
  if (!written.ok()) {
    return Error("Impossible d'enregistrer le fichier de configuration : " + path.string(),
                 std::move(written).error());
  }
  return {};
}

void remove_unfinished_saves(const std::filesystem::path& path) {
  std::filesystem::path invalid = path;
  invalid += ".invalid";
  const std::string prefixes[] = {temporary_prefix(path), temporary_prefix(invalid)};
  std::error_code ec;
  // Listed first, removed after: the error-code forms throw nothing on a folder that cannot be
  // read.
  std::vector<std::filesystem::path> abandoned;
  std::filesystem::directory_iterator it(parent_dir_or_current(path), ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    for (const std::string& prefix : prefixes) {
      std::error_code type_error;
      if (name.size() == prefix.size() + 6 && name.starts_with(prefix) &&
          it->is_regular_file(type_error)) {
        abandoned.push_back(it->path());
      }
    }
  }
  for (const std::filesystem::path& file : abandoned) std::filesystem::remove(file, ec);
}

Result<std::filesystem::path> keep_invalid_config_copy(const std::filesystem::path& path) {
  std::filesystem::path copy = path;
  copy += ".invalid";
  Result<std::string> bytes = read_whole_file(path);
  if (!bytes.ok()) return std::move(bytes).error();
  // The copy may hold the password: it gets the same owner-only mode as the file itself.
  Result<void> written = replace_file_atomically(copy, *bytes);
  if (!written.ok()) return std::move(written).error();
  return copy;
}

ClientConfig default_client_config() {
  // A version 4 UUID; its first six hex digits come from three random bytes that the version and
  // variant bits do not touch.
  boost::uuids::uuid id = boost::uuids::random_generator()();
  std::string hex = boost::uuids::to_string(id);
  std::string client_id = "CLI-";
  for (char c : hex.substr(0, 6)) client_id += ascii_to_upper(c);

  ClientConfig config;
  config.client_id = std::move(client_id);
  config.vessel_name = "Patrouilleur Côtier";
  config.callsign = "PAT-01";
  config.server_url = "https://" + std::string(kDefaultServerHost);
  config.ws_url = "wss://" + std::string(kDefaultServerHost) + "/ws";
  config.gps_source = "simulation";
  config.gps_baudrate = 4800;
  config.ais_source = "simulation";
  config.ais_baudrate = 38400;
  config.offline_mode = false;
  config.record_nmea = false;
  return config;
}

std::filesystem::path parent_dir_or_current(const std::filesystem::path& config_path) {
  // A root ("/") is its own parent: it has no parent folder to speak of.
  if (!config_path.has_relative_path()) return ".";
  std::filesystem::path parent = config_path.parent_path();
  if (parent.empty()) return ".";
  return parent;
}

HttpResponse config_json_response(const ClientConfig& config) {
  ClientConfig shown = clone_client_config(config);
  shown.password.reset();
  shown.aisstream_api_key.reset();
  return json_response(json::to_json(shown));
}

}  // namespace kestrav
