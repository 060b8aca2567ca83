// The trust roots and TLS settings of one attempt to reach the COP server, shared by the HTTPS
// client and the WebSocket's TLS stream: TLS 1.3 only, three cipher suites and three key-exchange
// groups in order of preference, the peer's chain and name always verified, no client certificate.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"

struct ssl_ctx_st;
struct ssl_st;
struct x509_store_st;

namespace kestrav {

inline constexpr std::string_view kNoTrustRoots =
    "Aucune autorité de certification système disponible";

// Where the trust roots are read from: PEM files, and folders whose every file may hold PEM
// certificates.
struct TrustSources {
  std::vector<std::filesystem::path> files;
  std::vector<std::filesystem::path> dirs;
};

// SSL_CERT_FILE (one file) and SSL_CERT_DIR (folders separated by ':') when either is set: they
// replace the system's store. Otherwise the system's bundle and certificate folder.
TrustSources trust_sources_from_environment();

class TlsConfig {
 public:
  explicit TlsConfig(x509_store_st* store, std::size_t root_count);
  ~TlsConfig();
  TlsConfig(const TlsConfig&) = delete;
  TlsConfig& operator=(const TlsConfig&) = delete;

  // Puts the settings and the shared roots into a context; the TLS library's refusal is the
  // error.
  Result<void> apply(ssl_ctx_st* ctx) const;
  // Makes one connection check the peer's certificate against host (a DNS name, or an IP address
  // that must appear as such in the certificate) and send the name as SNI.
  static Result<void> expect_host(ssl_st* ssl, std::string_view host);

  std::size_t root_count() const { return root_count_; }

 private:
  x509_store_st* store_;
  std::size_t root_count_;
};

// Reads the roots afresh from the environment's sources and checks that the TLS library accepts
// the settings. Certificates that do not parse and unreadable files are skipped; only an empty
// result is an error (kNoTrustRoots). Blocking file work: run it off the runtime's threads.
Result<std::shared_ptr<const TlsConfig>> build_tls_config();
Result<std::shared_ptr<const TlsConfig>> build_tls_config(const TrustSources& sources);

}  // namespace kestrav
