#pragma once

// The server's accounts: users with argon2id password hashes (libsodium, interactive limits),
// bearer tokens of 32 random bytes that are shown once and kept only as their hash, and the
// login lock-out: after MaxFailures failed logins within FailureWindowSeconds for one email or
// from one address, every login for that email or from that address is refused until the oldest
// of those failures leaves the window, the right password included.
//
//   POST /api/auth/login.php   {"email", "password", "device": {...}} -> 200 {"token", "user"};
//                              401 invalid_credentials, 400 bad_request, 429 too_many_attempts
//                              with "retry_after" (seconds) and Retry-After
//   GET  /api/auth/me.php      Authorization: Bearer -> 200 {"user"}; 401 invalid_token
//   POST /api/auth/logout.php  Authorization: Bearer -> 200 {} and the token is revoked;
//                              401 invalid_token
// A token unused for TokenIdleSeconds is gone.
//
// Threads: every member may be called from any worker thread at once. Hashing runs on the
// calling worker, outside the store's lock, and at most HashSlots() hashes run at a time so a
// burst of logins leaves cores (and workers' time) for file downloads.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/HttpApi.h"
#include "server/Store.h"

namespace cadro::server {

struct AccountUser {
  int64_t id = 0;
  std::string name;
  std::string email;
  nlohmann::json Json() const;
};

class Accounts {
 public:
  static constexpr int MaxFailures = 5;
  static constexpr int64_t FailureWindowSeconds = 15 * 60;
  static constexpr int64_t TokenIdleSeconds = 90 * 24 * 3600;
  static constexpr size_t TokenBytes = 32;
  static constexpr size_t MinPasswordChars = 8;
  static constexpr size_t MaxNameChars = 64;
  static constexpr size_t MaxEmailBytes = 254;
  // Long enough for any pass phrase; a bound so a form cannot make us hash megabytes.
  static constexpr size_t MaxPasswordBytes = 1024;

  // Unix seconds; tests pass their own clock.
  using Clock = std::function<int64_t()>;

  explicit Accounts(Store& store, Clock now = {});
  Accounts(const Accounts&) = delete;
  Accounts& operator=(const Accounts&) = delete;

  enum class CreateStatus { Created, EmailTaken, InvalidEmail, InvalidName, InvalidPassword, Failed };
  struct Created {
    CreateStatus status = CreateStatus::Failed;
    AccountUser user;
  };
  // The email and name are trimmed; the password is used as given.
  Created Create(std::string_view email, std::string_view name, std::string_view password);
  // A new password for an existing email; false when there is none or it is too short.
  bool SetPassword(std::string_view email, std::string_view password);
  std::optional<AccountUser> FindByEmail(std::string_view email);

  struct LoginResult {
    enum class Kind { LoggedIn, InvalidCredentials, TooManyAttempts, Failed } kind = Kind::Failed;
    std::string token;        // LoggedIn: the new token, never stored as such
    AccountUser user;         // LoggedIn
    int64_t retry_after = 0;  // TooManyAttempts: seconds until a login is taken again
  };
  // `address` is the peer's address; `device` a short description kept beside the token.
  LoginResult Login(std::string_view email, std::string_view password, std::string_view address,
                    std::string_view device);
  // The user of a live token (and marks it used); nullopt for an unknown or expired one.
  std::optional<AccountUser> UserOfToken(std::string_view token);
  // False when the token was unknown or expired.
  bool Revoke(std::string_view token);

  // The form an email must have: one '@', a local part and a dotted domain of sane characters.
  static bool ValidEmail(std::string_view email);
  // Characters (UTF-8 code points) of valid UTF-8 text; nullopt when it is not valid UTF-8.
  static std::optional<size_t> CharCount(std::string_view text);
  static CreateStatus CheckNewAccount(std::string_view email, std::string_view name, std::string_view password);
  // Hex of the BLAKE2b-256 hash: how a token is stored and looked up.
  static std::string TokenHash(std::string_view token);
  // How many password hashes may run at once: a quarter of the cores, 1 to 4.
  static unsigned HashSlots();

 private:
  std::optional<std::string> HashPassword(std::string_view password);
  bool VerifyPassword(const std::string& hash, std::string_view password);
  int64_t Now() const;

  // A counting gate over the hashing slots.
  class Gate {
   public:
    explicit Gate(unsigned slots) : free(slots) {}
    void Enter();
    void Leave();

   private:
    std::mutex mutex;  // guards free
    std::condition_variable freed;
    unsigned free;
  };
  struct Slot;

  Store& store;
  Clock now;
  Gate gate{HashSlots()};
  // Verified for an unknown email, so it costs what a known one does. Fixed after construction.
  std::string dummy_hash;
};

// The account store of a data folder: its database, opened (and created or upgraded).
struct DataFolderAccounts {
  std::unique_ptr<Store> store;
  std::unique_ptr<Accounts> accounts;
  std::string error;  // non-empty when the database could not be opened
};
DataFolderAccounts OpenAccounts(const std::filesystem::path& data_dir);

// `cadro-server add-user`: an empty text on success, else what went wrong for the operator.
std::string AddUser(const std::filesystem::path& data_dir, std::string_view email, std::string_view name,
                    std::string_view password);

// The demo account of `cadro-server demo-data`: made with a random password unless it exists,
// the login written to DemoLoginFile in the folder (mode 0600). False (logged) on a failure.
inline constexpr std::string_view DemoEmail = "demo@cadro.example";
inline constexpr std::string_view DemoName = "Demo Rider";
inline constexpr std::string_view DemoLoginFile = "demo-login.txt";
[[nodiscard]] bool MakeDemoAccount(const std::filesystem::path& data_dir, const std::function<void(std::string_view)>& log);

// The three routes of /api/auth/ over `accounts`.
std::vector<HttpRoute> AccountRoutes(std::shared_ptr<Accounts> accounts, const ApiContext& context);

}  // namespace cadro::server
