#pragma once

// The server's accounts: users with argon2id password hashes (libsodium, interactive limits),
// bearer tokens of 32 random bytes that are shown once and kept only as their hash, and the
// login lock-out: after MaxFailures failed logins within FailureWindowSeconds for one email or
// from one address, every login for that email or from that address is refused until the oldest
// of those failures leaves the window, the right password included.
//
//   POST /api/auth/login.php   {"email", "password", "device": {...}} -> 200 {"token", "user"};
//                              401 invalid_credentials, 400 bad_request, 415 not JSON,
//                              429 too_many_attempts with "retry_after" (seconds) and
//                              Retry-After (locked out, or too many logins of one address or
//                              account in flight), 503 the same when the hashing queue is full
//   GET  /api/auth/me.php      Authorization: Bearer -> 200 {"user"}; 401 invalid_token
//   POST /api/auth/logout.php  Authorization: Bearer -> 200 {} and the token is revoked;
//                              401 invalid_token
// A token unused for TokenIdleSeconds is gone.
//
// Emails are kept and looked up in NFC, case-folded. Sign-ups from one address are limited to
// MaxSignUpsPerHour; each account keeps its MaxLiveTokens newest tokens.
//
// Threads: every member may be called from any worker thread at once. Hashing runs on the
// calling worker, outside the store's lock, and at most HashSlots() hashes run at a time so a
// burst of logins leaves cores for file downloads. At most `hashes_in_flight` logins and sign-ups
// wait or hash at once (further ones are refused at once), and one address or account holds
// only a few of them; the HTTPS server runs them on hashing workers of their own.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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
  static constexpr int MaxSignUpsPerHour = 5;
  static constexpr int64_t SignUpWindowSeconds = 3600;
  static constexpr int MaxLiveTokens = 32;
  static constexpr unsigned MaxHashesPerAddress = 4;
  static constexpr unsigned MaxHashesPerAccount = 2;
  // Retry-After of a login refused for a full queue: a moment is enough for one to drain.
  static constexpr int64_t BusyRetrySeconds = 1;

  // Unix seconds; tests pass their own clock.
  using Clock = std::function<int64_t()>;

  // `hashes_in_flight` 0: twice HashSlots(). Folds the stored emails of an older database once.
  explicit Accounts(Store& store, Clock now = {}, unsigned hashes_in_flight = 0);
  Accounts(const Accounts&) = delete;
  Accounts& operator=(const Accounts&) = delete;

  enum class CreateStatus {
    Created,
    EmailTaken,
    InvalidEmail,
    InvalidName,
    InvalidPassword,
    TooManySignUps,  // from this address within the hour
    Busy,            // the hashing queue is full
    Failed
  };
  struct Created {
    CreateStatus status = CreateStatus::Failed;
    AccountUser user;
    int64_t retry_after = 0;  // TooManySignUps, Busy: seconds
  };
  // The email is trimmed and folded, the name kept to the display-name rule; the password is used
  // as given. A taken email costs the same hash as a new one. With an `address`, the sign-up
  // counts against that address's limit.
  Created Create(std::string_view email, std::string_view name, std::string_view password,
                 std::string_view address = {});
  // A new password for an existing email; false when there is none or it is too short.
  bool SetPassword(std::string_view email, std::string_view password);
  std::optional<AccountUser> FindByEmail(std::string_view email);

  struct LoginResult {
    enum class Kind { LoggedIn, InvalidCredentials, TooManyAttempts, Busy, Failed } kind = Kind::Failed;
    std::string token;        // LoggedIn: the new token, never stored as such
    AccountUser user;         // LoggedIn
    int64_t retry_after = 0;  // TooManyAttempts, Busy: seconds until a login is taken again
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
  // The trimmed email in NFC, case-folded: how it is stored and looked up.
  static std::string EmailKey(std::string_view email);
  static CreateStatus CheckNewAccount(std::string_view email, std::string_view name, std::string_view password);
  // Hex of the BLAKE2b-256 hash: how a token is stored and looked up.
  static std::string TokenHash(std::string_view token);
  // How many password hashes may run at once: a quarter of the cores, 1 to 4.
  static unsigned HashSlots();

 private:
  std::optional<std::string> HashPassword(std::string_view password);
  bool VerifyPassword(const std::string& hash, std::string_view password);
  int64_t Now() const;
  void FoldStoredEmails();
  // Seconds until `address` may sign up again, 0 when it may now (and the sign-up is counted).
  int64_t CountSignUp(std::string_view address);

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

  // Who is hashing or waiting to: refused at once past the bounds, so waiting stays bounded.
  class Admission {
   public:
    explicit Admission(unsigned limit) : limit(limit) {}
    enum class Result { Admitted, Full, Crowded };
    Result Enter(const std::string& address, const std::string& account);
    void Leave(const std::string& address, const std::string& account);

   private:
    std::mutex mutex;  // guards the counts
    const unsigned limit;
    unsigned in_flight = 0;
    std::unordered_map<std::string, unsigned> by_address, by_account;
  };
  struct Ticket;

  Store& store;
  Clock now;
  Gate gate{HashSlots()};
  Admission admission;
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
