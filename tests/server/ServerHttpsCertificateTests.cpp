// The server's certificate and its database, across restarts.

#include <sqlite3.h>

#include <functional>
#include <optional>
#include <string>

#include "ServerHttpsSupport.h"
#include "server/Store.h"

namespace cadro::server::testing {
namespace {

// Starts in-process servers over temporary data folders and checks what each start leaves there:
// the TLS certificate and key under tls, and the SQLite file server.db. The restart tests share
// one pattern: a RunningServer in an inner scope creates the files and is stopped by its
// destructor, the test may then damage something, and a second server over the same folder shows
// what was kept or replaced. The log parts "(new)" and "(reused)" tell the two apart, while
// Trusted proves that a verifying client really accepts the result.
fs::path CertOf(const fs::path& data) { return data / "tls" / "cert.pem"; }
fs::path KeyOf(const fs::path& data) { return data / "tls" / "key.pem"; }

// A request that only succeeds when the client accepts the server's certificate.
bool Trusted(const RunningServer& server, const std::string& host, const fs::path& ca = {}) {
  // An empty ca makes Client fall back to the server's own certificate. A refused handshake gives
  // a result without a response, so it is tested before the status is read.
  auto res = server.Client(host, ca)->Get("/api/channels/list.php");
  return res && res->status == 200;
}

TEST(ServerHttpsCertificate, MadeOnceThenReused) {
  TempDir dir;
  std::string first;
  {
    RunningServer server(dir.Path());
    ASSERT_TRUE(server.ok) << server.log.All();
    EXPECT_EQ(server.cert, CertOf(dir.Path()));
    EXPECT_TRUE(server.log.WaitFor(CertOf(dir.Path()).string() + " (new)"));
    EXPECT_TRUE(Trusted(server, "localhost"));
    EXPECT_TRUE(Trusted(server, "127.0.0.1"));
    first = ReadFile(CertOf(dir.Path()));
    // Masking with perms::all leaves the nine permission bits, so this demands exactly 0600.
    EXPECT_EQ(fs::status(KeyOf(dir.Path())).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
  RunningServer again(dir.Path());
  ASSERT_TRUE(again.ok);
  EXPECT_TRUE(again.log.WaitFor("(reused)"));
  // Equal bytes prove the reuse independently of what the log says.
  EXPECT_EQ(ReadFile(CertOf(dir.Path())), first);
  EXPECT_TRUE(Trusted(again, "localhost"));

  // Each data folder has its own certificate, and a client that trusts another one refuses this.
  TempDir other;
  RunningServer stranger(other.Path());
  ASSERT_TRUE(stranger.ok);
  EXPECT_FALSE(Trusted(again, "localhost", stranger.cert));
}

TEST(ServerHttpsCertificate, ABrokenPairIsReplaced) {
  TempDir donor;
  { RunningServer made(donor.Path()); }  // a key that belongs to another certificate
  const struct {
    const char* name;
    std::function<void(const fs::path&)> damage;
  } cases[] = {
      {"unreadable certificate", [](const fs::path& d) { WriteFile(CertOf(d), "not a certificate"); }},
      {"key of another certificate", [&](const fs::path& d) { WriteFile(KeyOf(d), ReadFile(KeyOf(donor.Path()))); }},
      {"key missing", [](const fs::path& d) { fs::remove(KeyOf(d)); }},
      {"empty certificate", [](const fs::path& d) { WriteFile(CertOf(d), ""); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    { RunningServer made(dir.Path()); }
    // Read ahead of the damage: in the cases that overwrite the certificate, a later read would
    // differ from the new one without proving anything.
    const std::string before = ReadFile(CertOf(dir.Path()));
    c.damage(dir.Path());
    RunningServer server(dir.Path());
    ASSERT_TRUE(server.ok) << server.log.All();
    EXPECT_TRUE(server.log.WaitFor("(new)"));
    EXPECT_NE(ReadFile(CertOf(dir.Path())), before);
    EXPECT_TRUE(Trusted(server, "localhost"));
  }
}

TEST(ServerHttpsCertificate, AKeyOpenToOthersIsClosedAgain) {
  TempDir dir;
  { RunningServer made(dir.Path()); }
  // Replaces the mode with 0644, so the second start finds a key that group and others can read.
  fs::permissions(KeyOf(dir.Path()), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                       fs::perms::others_read);
  RunningServer server(dir.Path());
  ASSERT_TRUE(server.ok);
  EXPECT_EQ(fs::status(KeyOf(dir.Path())).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// Reads the schema number over a read-only connection, so that looking can neither create nor
// upgrade the file. Gives -1 when opening, preparing or stepping fails. SQLite may return a handle
// even from a failed open, so the close runs on both paths.
int UserVersion(const fs::path& db) {
  sqlite3* h = nullptr;
  int version = -1;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(h, "PRAGMA user_version", -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
      version = sqlite3_column_int(s, 0);
    sqlite3_finalize(s);
  }
  sqlite3_close_v2(h);
  return version;
}

TEST(ServerHttpsStore, KeepsItsDatabaseAcrossRestarts) {
  TempDir dir;
  const fs::path db = dir.Path() / "server.db";
  std::optional<std::string> created;
  for (int run = 0; run < 2; ++run) {
    {
      RunningServer server(dir.Path());
      ASSERT_TRUE(server.ok) << server.log.All();
      auto c = server.Client();
      ASSERT_TRUE(c->Get("/api/channels/list.php"));
    }
    Store store;
    ASSERT_EQ(store.Open(db), "");
    if (run == 0) created = store.Meta("created_at");
    // Two absent values would compare equal in the next check, so presence is required first.
    EXPECT_TRUE(created);
    EXPECT_EQ(store.Meta("created_at"), created) << "the second start keeps the first one's file";
  }
  EXPECT_EQ(UserVersion(db), Store::SchemaVersion);
}

TEST(ServerHttpsStore, ADatabaseFromANewerServerIsLeftAlone) {
  TempDir dir;
  const fs::path db = dir.Path() / "server.db";
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(h, "CREATE TABLE future (x); PRAGMA user_version = 99;", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(h);

  Store store;
  EXPECT_NE(store.Open(db).find("newer"), std::string::npos);
  RunningServer server(dir.Path());
  EXPECT_FALSE(server.ok);
  EXPECT_TRUE(server.log.WaitFor("newer than this server"));
  // Still 99 after both refused opens, so neither of them rewrote the version.
  EXPECT_EQ(UserVersion(db), 99);
}

}  // namespace
}  // namespace cadro::server::testing
