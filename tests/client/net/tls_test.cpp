/*
 * Checks how trust roots are gathered for TLS: which files and folders yield certificates, when a
 * configuration is refused, and how SSL_CERT_FILE and SSL_CERT_DIR choose the sources. The
 * building tests take their one valid certificate from the CA file of a fake server shared by the
 * suite, and write their other inputs into a directory of their own. The environment test changes
 * process-wide variables, so it does so through scoped guards that put the old values back at the
 * end of each block.
 */
#include "client/net/tls.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "client/store_test_support.h"
#include "fake_cop/fake_cop.h"

namespace kestrav {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

class TlsConfigTest : public ::testing::Test {
 protected:
  // One server serves the whole suite; the tests only read its CA file, so sharing it carries
  // nothing from one test to the next.
  static void SetUpTestSuite() { peer_ = new testing::FakeCop(); }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  static testing::FakeCop* peer_;
  test::TempDir dir_;
};
testing::FakeCop* TlsConfigTest::peer_ = nullptr;

TEST_F(TlsConfigTest, RootsComeFromTheNamedFilesAndFolders) {
  std::string ca = test::file_bytes(peer_->ca_file());
  // Proper PEM markers around content that is no certificate. The reader has to skip this block
  // and the loose words after it, and still find the real root behind them.
  const std::string garbage =
      "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";
  write_file(dir_ / "bad-then-good.pem", garbage + "some words\n" + ca);
  fs::create_directories(dir_ / "certs");
  write_file(dir_ / "certs" / "ca.pem", ca);
  write_file(dir_ / "certs" / "notes.txt", "not a certificate");
  fs::create_directories(dir_ / "certs" / "nested");

  struct Case {
    const char* name;
    TrustSources sources;
    std::size_t roots;
  };
  // In the fourth case the file and the folder's ca.pem hold the same bytes, so a count of 2 would
  // mean that duplicates are not merged.
  const Case cases[] = {
      {"one file", {{peer_->ca_file()}, {}}, 1},
      {"a bad block before a good one", {{dir_ / "bad-then-good.pem"}, {}}, 1},
      {"a folder with other files", {{}, {dir_ / "certs"}}, 1},
      {"the same root twice", {{peer_->ca_file()}, {dir_ / "certs"}}, 1},
      {"a missing file beside a good folder", {{dir_ / "missing.pem"}, {dir_ / "certs"}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = build_tls_config(c.sources);
    ASSERT_TRUE(config.ok()) << config.error().chain();
    EXPECT_EQ((*config)->root_count(), c.roots);
  }
}

TEST_F(TlsConfigTest, NoUsableRootIsRefusedWithItsText) {
  write_file(dir_ / "empty.pem", "");
  write_file(dir_ / "words.pem", "no certificate here\n");
  fs::create_directories(dir_ / "empty-dir");
  const TrustSources cases[] = {
      {},
      {{dir_ / "missing.pem"}, {}},
      {{dir_ / "empty.pem"}, {dir_ / "empty-dir"}},
      {{dir_ / "words.pem"}, {dir_ / "missing-dir"}},
  };
  for (const TrustSources& sources : cases) {
    auto config = build_tls_config(sources);
    ASSERT_FALSE(config.ok());
    EXPECT_EQ(config.error().message(), "Aucune autorité de certification système disponible");
    EXPECT_EQ(config.error().cause(), nullptr);
  }
}

// Sets or unsets one environment variable for the life of the guard.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    // The old value is copied into a string because setenv and unsetenv may invalidate the pointer
    // that getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard; the string literals used here
  // do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(TrustSources, TheEnvironmentReplacesTheSystemStore) {
  {
    EnvVar file("SSL_CERT_FILE", "/a/roots.pem");
    // The list is split at colons and the empty piece between "/c" and "/d" is dropped, which
    // leaves three folders.
    EnvVar dir("SSL_CERT_DIR", "/b:/c::/d");
    TrustSources s = trust_sources_from_environment();
    EXPECT_EQ(s.files, std::vector<fs::path>{"/a/roots.pem"});
    EXPECT_EQ(s.dirs, (std::vector<fs::path>{"/b", "/c", "/d"}));
  }
  {
    EnvVar file("SSL_CERT_FILE", nullptr);
    // Setting one variable is enough to replace the defaults of both: the file list comes back
    // empty, not with the system's file.
    EnvVar dir("SSL_CERT_DIR", "/only");
    TrustSources s = trust_sources_from_environment();
    EXPECT_TRUE(s.files.empty());
    EXPECT_EQ(s.dirs, std::vector<fs::path>{"/only"});
  }
  {
    EnvVar file("SSL_CERT_FILE", nullptr);
    EnvVar dir("SSL_CERT_DIR", nullptr);
    TrustSources s = trust_sources_from_environment();
    EXPECT_EQ(s.files.size(), 1u);
    EXPECT_EQ(s.dirs.size(), 1u);
  }
}

}  // namespace
}  // namespace kestrav
