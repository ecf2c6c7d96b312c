// CA loading from files and directory trees, and the transport defaults.
#include "httpclient/ca_loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "httpclient/testing/test_server.h"
#include "httpclient/transport_defaults.h"
#include "tests/testutil/certs.h"
#include "tests/testutil/temp_dir.h"

namespace httpclient {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using testutil::TempDir;

std::string Subject(const std::string& cn) { return "/CN=" + cn; }

TEST(LoadCAFileTest, CertificatesTrustedOtherBlocksIgnored) {
  TempDir dir;
  auto a = testutil::MakeCA("Root A");
  auto b = testutil::MakeCA("Root B");
  std::string path = dir.Write("bundle.pem", a.cert_pem + a.key_pem + "junk\n" + b.cert_pem);
  auto pool = LoadCAFile(path);
  ASSERT_TRUE(pool.ok()) << pool.error().Text();
  EXPECT_THAT((*pool)->Subjects(), ElementsAre(Subject("Root A"), Subject("Root B")));
}

TEST(LoadCAFileTest, Errors) {
  TempDir dir;
  auto a = testutil::MakeCA("Root A");
  // A certificate block with PEM headers does not count.
  std::string with_headers = a.cert_pem;
  with_headers.insert(with_headers.find('\n') + 1, "Proc-Type: 4,ENCRYPTED\n\n");
  struct Case {
    std::string name, path, want;
  } cases[] = {
      {"key only", dir.Write("key.pem", a.key_pem),
       "Error loading CA File: Couldn't parse PEM in: " + dir.path() + "/key.pem"},
      {"headers", dir.Write("hdr.pem", with_headers),
       "Error loading CA File: Couldn't parse PEM in: " + dir.path() + "/hdr.pem"},
      {"missing", dir.path() + "/missing.pem",
       "Error loading CA File: open " + dir.path() + "/missing.pem: no such file or directory"},
      {"directory", dir.path(), "Error loading CA File: read " + dir.path() + ": is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = LoadCAFile(c.path);
    ASSERT_FALSE(pool.ok());
    EXPECT_EQ(pool.error().Text(), c.want);
    EXPECT_THAT(pool.error().Text(), ::testing::Not(HasSubstr("PRIVATE KEY")));
  }
}

TEST(LoadCAPathTest, WalksTreeInLexicalOrder) {
  TempDir dir;
  dir.Write("b.pem", testutil::MakeCA("B").cert_pem);
  dir.Write("a/z.pem", testutil::MakeCA("A-Z").cert_pem);
  dir.Write("a/sub/x.pem", testutil::MakeCA("A-SUB-X").cert_pem);
  dir.Write("C.pem", testutil::MakeCA("C-UPPER").cert_pem);
  auto pool = LoadCAPath(dir.path());
  ASSERT_TRUE(pool.ok()) << pool.error().Text();
  // Byte order: "C.pem" < "a" < "b.pem"; a directory's entries come where it does.
  EXPECT_THAT((*pool)->Subjects(),
              ElementsAre(Subject("C-UPPER"), Subject("A-SUB-X"), Subject("A-Z"), Subject("B")));
}

TEST(LoadCAPathTest, SingleFileAndEmptyDirectory) {
  TempDir dir;
  std::string file = dir.Write("one.pem", testutil::MakeCA("One").cert_pem);
  auto single = LoadCAPath(file);
  ASSERT_TRUE(single.ok()) << single.error().Text();
  EXPECT_THAT((*single)->Subjects(), ElementsAre(Subject("One")));

  fs::create_directories(dir.path() + "/empty");
  auto empty = LoadCAPath(dir.path() + "/empty");
  ASSERT_TRUE(empty.ok());
  ASSERT_NE(*empty, nullptr);  // an empty pool, not the system's roots
  EXPECT_EQ((*empty)->size(), 0u);
}

TEST(LoadCAPathTest, Errors) {
  TempDir dir;
  dir.Write("good/a.pem", testutil::MakeCA("A").cert_pem);
  dir.Write("good/README", "these are our roots\n");
  dir.Write("linked/target/x.pem", testutil::MakeCA("X").cert_pem);
  fs::create_directories(dir.path() + "/link");
  fs::create_directory_symlink(dir.path() + "/linked/target", dir.path() + "/link/dir");
  struct Case {
    std::string name, path, want;
  } cases[] = {
      {"text file", dir.path() + "/good",
       "Error loading CA Path: Couldn't parse PEM in: " + dir.path() + "/good/README"},
      {"missing", dir.path() + "/nope", "lstat " + dir.path() + "/nope: no such file or directory"},
      {"link to a directory is read as a file", dir.path() + "/link",
       "Error loading file from CAPath: read " + dir.path() + "/link/dir: is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = LoadCAPath(c.path);
    ASSERT_FALSE(pool.ok());
    EXPECT_EQ(pool.error().Text(), c.want);
  }
  auto missing = LoadCAPath(dir.path() + "/nope");
  auto* pe = fault::As<PathError>(missing.error());
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->op(), "lstat");
}

TEST(LoadCACertsTest, FileWinsThenPathThenNone) {
  TempDir dir;
  std::string file = dir.Write("file.pem", testutil::MakeCA("File").cert_pem);
  dir.Write("dir/d.pem", testutil::MakeCA("Dir").cert_pem);
  CAConfig both{file, dir.path() + "/dir"};
  auto p1 = LoadCACerts(&both);
  ASSERT_TRUE(p1.ok());
  EXPECT_THAT((*p1)->Subjects(), ElementsAre(Subject("File")));
  CAConfig path_only{"", dir.path() + "/dir"};
  auto p2 = LoadCACerts(&path_only);
  ASSERT_TRUE(p2.ok());
  EXPECT_THAT((*p2)->Subjects(), ElementsAre(Subject("Dir")));
  auto p3 = LoadCACerts(nullptr);
  ASSERT_TRUE(p3.ok());
  EXPECT_EQ(*p3, nullptr);
}

TEST(ConfigureTLSTest, InstallsOnlyCompletePools) {
  TempDir dir;
  auto ca = testutil::MakeCA("Root");
  std::string file = dir.Write("ca.pem", ca.cert_pem);
  TLSClientConfig tls;
  EXPECT_FALSE(ConfigureTLS(nullptr, CAConfig{file, ""}));
  ASSERT_FALSE(ConfigureTLS(&tls, CAConfig{file, ""}));
  ASSERT_NE(tls.root_cas, nullptr);
  auto before = tls.root_cas;
  // A failing load leaves the roots as they were.
  auto err = ConfigureTLS(&tls, CAConfig{dir.path() + "/missing.pem", ""});
  EXPECT_THAT(err.Text(), HasSubstr("Error loading CA File: open "));
  EXPECT_EQ(tls.root_cas, before);
  // An empty configuration resets the roots to the system's.
  EXPECT_FALSE(ConfigureTLS(&tls, CAConfig{}));
  EXPECT_EQ(tls.root_cas, nullptr);
}

TEST(ConfigureTLSTest, LoadedDirectoryVerifiesServer) {
  TempDir dir;
  auto ca = testutil::MakeCA("Root");
  auto leaf = testutil::MakeLocalhostLeaf(ca);
  dir.Write("roots/ca.pem", ca.cert_pem);
  httpclient::testing::Server server(
      [](const httpclient::testing::Request&, httpclient::testing::ResponseWriter& w) {
        w.Respond(200, "ok");
      },
      httpclient::testing::Options{
          .tls = httpclient::testing::TLSOptions{leaf.cert_pem, leaf.key_pem}});
  auto client = DefaultPooledClient();
  client->transport->tls_client_config = std::make_shared<TLSClientConfig>();
  ASSERT_FALSE(ConfigureTLS(client->transport->tls_client_config.get(),
                            CAConfig{"", dir.path() + "/roots"}));
  auto [resp, err] = client->Get({}, server.URL() + "/");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(*resp->ReadBody(), "ok");
}

TEST(TransportDefaultsTest, EverySetting) {
  int procs = UsableProcessors();
  ASSERT_GE(procs, 1);
  struct Case {
    const char* name;
    std::shared_ptr<Transport> t;
    bool keep_alives;
    int per_host;
  } cases[] = {{"pooled", DefaultPooledTransport(), true, procs + 1},
               {"non-pooled", DefaultTransport(), false, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Transport& t = *c.t;
    EXPECT_TRUE(t.proxy != nullptr);
    EXPECT_EQ(t.dial_timeout, std::chrono::seconds(30));
    EXPECT_EQ(t.dial_keep_alive, std::chrono::seconds(30));
    EXPECT_TRUE(t.dual_stack);
    EXPECT_EQ(t.max_idle_conns, 100);
    EXPECT_EQ(t.idle_conn_timeout, std::chrono::seconds(90));
    EXPECT_EQ(t.tls_handshake_timeout, std::chrono::seconds(10));
    EXPECT_EQ(t.expect_continue_timeout, std::chrono::seconds(1));
    EXPECT_EQ(t.disable_keep_alives, !c.keep_alives);
    EXPECT_EQ(t.max_idle_conns_per_host, c.per_host);
    EXPECT_EQ(t.response_header_timeout.count(), 0);
    EXPECT_EQ(t.tls_client_config, nullptr);
    EXPECT_FALSE(t.disable_compression);
  }
  // New objects every time.
  EXPECT_NE(DefaultPooledTransport(), DefaultPooledTransport());
  auto c1 = DefaultPooledClient(), c2 = DefaultClient();
  EXPECT_NE(c1->transport, nullptr);
  EXPECT_TRUE(c2->transport->disable_keep_alives);
  EXPECT_EQ(c1->timeout.count(), 0);
  EXPECT_FALSE(c1->check_redirect);
}

}  // namespace
}  // namespace httpclient
