#include "client/net/tls.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

namespace kestrav {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCipherSuites =
    "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kGroups = "X25519:P-256:P-384";

// The TLS library's last error as text, its queue emptied.
std::string openssl_error(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// The file's bytes, empty when it cannot be read. Opened close-on-exec: the roots are read on a
// pool thread while the web view may be starting its helper processes.
std::string read_pem_text(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char chunk[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      text.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fd);
  return text;
}

// Adds every certificate of one PEM file to the store; what does not parse is skipped.
void add_pem_file(X509_STORE* store, const fs::path& path) {
  std::string pem = read_pem_text(path);
  if (pem.empty()) return;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return;
  for (;;) {
    std::size_t left_before = BIO_ctrl_pending(bio);
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (cert != nullptr) {
      X509_STORE_add_cert(store, cert);  // a duplicate is no error worth a word
      X509_free(cert);
      continue;
    }
    // Either the end of the text, or one block that is not a certificate: go on past it as long
    // as the reader moved forward.
    std::size_t left = BIO_ctrl_pending(bio);
    if (left == 0 || left == left_before) break;
  }
  ERR_clear_error();
  BIO_free(bio);
}

void add_pem_dir(X509_STORE* store, const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind_ec;
    if (it->is_regular_file(kind_ec)) add_pem_file(store, it->path());
  }
}

// Counts the store's certificates and has OpenSSL read each one's extensions now. It otherwise
// reads them on a certificate's first use and writes what it read into the certificate, which
// every transfer shares, while another transfer may be reading it (a data race).
std::size_t prepare_certificates(X509_STORE* store) {
  std::size_t count = 0;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    X509* certificate = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    if (certificate == nullptr) continue;
    X509_check_purpose(certificate, -1, 0);
    ++count;
  }
  return count;
}

}  // namespace

TrustSources trust_sources_from_environment() {
  TrustSources sources;
  const char* file = std::getenv("SSL_CERT_FILE");
  const char* dirs = std::getenv("SSL_CERT_DIR");
  if (file == nullptr && dirs == nullptr) {
    sources.files.emplace_back(X509_get_default_cert_file());
    sources.dirs.emplace_back(X509_get_default_cert_dir());
    return sources;
  }
  if (file != nullptr) sources.files.emplace_back(file);
  if (dirs != nullptr) {
    std::string_view rest(dirs);
    while (!rest.empty()) {
      std::size_t colon = rest.find(':');
      std::string_view one = rest.substr(0, colon);
      if (!one.empty()) sources.dirs.emplace_back(std::string(one));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return sources;
}

TlsConfig::TlsConfig(x509_store_st* store, std::size_t root_count)
    : store_(store), root_count_(root_count) {}

TlsConfig::~TlsConfig() { X509_STORE_free(store_); }

Result<void> TlsConfig::apply(ssl_ctx_st* ctx) const {
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return Error(openssl_error("TLS 1.3 indisponible"));
  }
  if (SSL_CTX_set_ciphersuites(ctx, kCipherSuites) != 1) {
    return Error(openssl_error("no cipher suite"));
  }
  if (SSL_CTX_set1_groups_list(ctx, kGroups) != 1) {
    return Error(openssl_error("no key-exchange group"));
  }
  SSL_CTX_set1_cert_store(ctx, store_);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return {};
}

Result<void> TlsConfig::expect_host(ssl_st* ssl, std::string_view host) {
  std::string name(host);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  boost::system::error_code ec;
  boost::asio::ip::make_address(name, ec);
  if (!ec) {
    // An address is checked against the certificate's IP entries and is never sent as SNI.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) != 1) {
      return Error(openssl_error("invalid address"));
    }
    return {};
  }
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (SSL_set1_host(ssl, name.c_str()) != 1 || SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) {
    return Error(openssl_error("invalid host name"));
  }
  return {};
}

Result<std::shared_ptr<const TlsConfig>> build_tls_config() {
  return build_tls_config(trust_sources_from_environment());
}

Result<std::shared_ptr<const TlsConfig>> build_tls_config(const TrustSources& sources) {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return Error(openssl_error("out of memory"));
  for (const fs::path& file : sources.files) add_pem_file(store, file);
  for (const fs::path& dir : sources.dirs) add_pem_dir(store, dir);
  std::size_t count = prepare_certificates(store);
  if (count == 0) {
    X509_STORE_free(store);
    return Error(std::string(kNoTrustRoots));
  }
  auto config = std::make_shared<const TlsConfig>(store, count);

  // The same settings go into every connection's context; a refusal shows here first.
  SSL_CTX* probe = SSL_CTX_new(TLS_client_method());
  if (probe == nullptr) return Error(openssl_error("out of memory"));
  Result<void> applied = config->apply(probe);
  SSL_CTX_free(probe);
  if (!applied.ok()) return applied.error();
  return config;
}

}  // namespace kestrav
