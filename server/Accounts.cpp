/*
 * Keeps rider accounts in the SQLite store and serves login, account lookup and logout over HTTP.
 * Each login or sign-up passes three limits in turn: an admission count that refuses at once,
 * attempt or sign-up rows counted over a time window, and a gate that makes password hashes wait
 * for a slot. A login yields a random token whose hash alone is stored; later requests are matched
 * by hashing the token they bring. Emails are reduced to one folded key before being stored or
 * looked up, so a query on the email column must use that key. Helpers at the end open the data
 * folder, add users and make a demo account.
 */
#include "server/Accounts.h"

#include <fcntl.h>
#include <sodium.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "server/DisplayName.h"
#include "server/HttpsServer.h"
#include "server/Store.h"

namespace cadro::server {
namespace {

// Strips ASCII blanks from both ends and returns a view into the caller's text, so that text must
// outlive the result. Text made up of blanks alone gives an empty view.
std::string_view Trim(std::string_view text) {
  constexpr std::string_view Blanks = " \t\r\n\f\v";
  auto first = text.find_first_not_of(Blanks);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(Blanks);
  return text.substr(first, last - first + 1);
}

// SQLITE_TRANSIENT makes SQLite take its own copy during the call. Callers depend on it: some pass
// temporaries, such as the result of TokenHash or EmailKey, which are gone before the statement
// runs.
void BindText(sqlite3_stmt* s, int index, std::string_view text) {
  sqlite3_bind_text(s, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

std::string ColumnText(sqlite3_stmt* s, int column) {
  // The text is fetched before its byte count, because sqlite3_column_text may convert the value
  // and sqlite3_column_bytes then gives the length of the converted form. A NULL column becomes an
  // empty string.
  auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, column));
  return text ? std::string(text, static_cast<size_t>(sqlite3_column_bytes(s, column))) : std::string();
}

std::string Hex(const unsigned char* bytes, size_t n) {
  // sodium_bin2hex also writes a terminating zero, so the buffer needs one character more than the
  // digits: 32 bytes take 65 characters, and pop_back leaves the 64 digits.
  std::string out(n * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), bytes, n);
  out.pop_back();
  return out;
}

// Tells whether a byte may stand in the part of an email before the @. A dot passes here;
// ValidEmail checks where dots may stand.
bool LocalChar(unsigned char c) {
  if (c >= 0x80) return true;  // internationalised addresses; CharCount checks the UTF-8
  if (c <= 0x20 || c == 0x7f) return false;
  return std::string_view("()<>[]\\,;:@\"").find(static_cast<char>(c)) == std::string_view::npos;
}

// Checks one dot-free piece of a domain. The length limit of 63 counts bytes, so a non-ASCII label
// reaches it with fewer characters.
bool DomainLabel(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// The seconds until fewer than MaxFailures of the key's attempts lie in the window; 0 when
// fewer do already. For an email, attempts still being checked count too, so parallel guesses
// at one account get no extra tries.
int64_t LockedFor(Store::Session& session, const char* sql, std::string_view key, int64_t now) {
  // Holds the time of the MaxFailures-th newest attempt, since the query skips MaxFailures - 1
  // rows. It stays 0 when there are fewer. As an example, with a limit of 5, a window of 900 s and
  // attempts at 960, 970, 980, 990 and 1000, the query at 1010 gives 960 and the wait is 960 + 900
  // - 1010 = 850 s. At 1860 the row at 960 drops out of the window and the key is free again.
  int64_t fifth_newest = 0;
  session.Run(sql,
              [&](sqlite3_stmt* s) {
                BindText(s, 1, key);
                sqlite3_bind_int64(s, 2, now - Accounts::FailureWindowSeconds);
                sqlite3_bind_int(s, 3, Accounts::MaxFailures - 1);
              },
              [&](sqlite3_stmt* s) { fifth_newest = sqlite3_column_int64(s, 0); });
  if (fifth_newest == 0) return 0;
  return std::max<int64_t>(1, fifth_newest + Accounts::FailureWindowSeconds - now);
}

// Has no settled condition, unlike the address query below, so an attempt whose password is still
// being hashed counts against its email. Both queries take the same three parameters because
// LockedFor binds them alike.
constexpr const char* EmailAttempts =
    "SELECT at FROM login_attempts WHERE email = ?1 AND at > ?2 ORDER BY at DESC LIMIT 1 OFFSET ?3";
// Only settled failures count for an address: many riders behind one address (a gym's network)
// may log in at the same moment without locking each other out.
constexpr const char* AddressAttempts =
    "SELECT at FROM login_attempts WHERE address = ?1 AND settled = 1 AND at > ?2 ORDER BY at DESC LIMIT 1 "
    "OFFSET ?3";

// Pairs the account with its password hash for use inside this code. AccountUser has no hash of
// its own, so handing out just the user part keeps the hash out of results and JSON.
struct StoredUser {
  AccountUser user;
  std::string hash;
};

// `key` is an EmailKey.
std::optional<StoredUser> SelectUser(Store::Session& session, std::string_view key) {
  std::optional<StoredUser> found;
  session.Run("SELECT id, name, email, password_hash FROM users WHERE email = ?1",
              [&](sqlite3_stmt* s) { BindText(s, 1, key); },
              [&](sqlite3_stmt* s) {
                found = StoredUser{{sqlite3_column_int64(s, 0), ColumnText(s, 1), ColumnText(s, 2)}, ColumnText(s, 3)};
              });
  return found;
}

}  // namespace

nlohmann::json AccountUser::Json() const { return {{"id", id}, {"name", name}, {"email", email}}; }

// Blocks until a slot is free. The predicate is tested again under the mutex after each wake-up,
// so a spurious wake-up or a slot taken by another thread just means waiting on.
void Accounts::Gate::Enter() {
  std::unique_lock lock(mutex);
  freed.wait(lock, [this] { return free > 0; });
  --free;
}

void Accounts::Gate::Leave() {
  {
    std::scoped_lock lock(mutex);
    ++free;
  }
  // Notified after the lock is released, so the woken thread does not run straight into a mutex
  // still held here. One freed slot can serve one waiter, hence notify_one.
  freed.notify_one();
}

// Refuses instead of waiting, unlike Gate. The checks and the three increments share one lock, and
// nothing is counted on a refusal, so Leave may be called solely after Admitted. Full is tested
// first and concerns the total; Crowded means this address or this account has its share in flight
// already.
Accounts::Admission::Result Accounts::Admission::Enter(const std::string& address, const std::string& account) {
  std::scoped_lock lock(mutex);
  if (in_flight >= limit) return Result::Full;
  auto a = by_address.find(address);
  auto e = by_account.find(account);
  if ((a != by_address.end() && a->second >= MaxHashesPerAddress) ||
      (e != by_account.end() && e->second >= MaxHashesPerAccount))
    return Result::Crowded;
  ++in_flight;
  ++by_address[address];
  ++by_account[account];
  return Result::Admitted;
}

void Accounts::Admission::Leave(const std::string& address, const std::string& account) {
  std::scoped_lock lock(mutex);
  --in_flight;
  // Erased at zero so the maps hold only what is in flight, whatever addresses come by.
  if (--by_address[address] == 0) by_address.erase(address);
  if (--by_account[account] == 0) by_account.erase(account);
}

// Holds an admission for the length of a scope. It keeps its own copies of the address and account
// because the destructor must lower exactly the counters that the constructor raised. A refused
// ticket changes nothing when destroyed.
struct Accounts::Ticket {
  Ticket(Admission& admission, std::string address, std::string account)
      : admission(admission), address(std::move(address)), account(std::move(account)),
        result(admission.Enter(this->address, this->account)) {}
  ~Ticket() {
    if (result == Admission::Result::Admitted) admission.Leave(address, account);
  }
  Ticket(const Ticket&) = delete;
  Ticket& operator=(const Ticket&) = delete;
  Admission& admission;
  // These must stay declared before `result`: members are initialised in declaration order, and
  // the call that sets `result` reads both strings. It reads the members because the constructor's
  // parameters have been moved from by then.
  const std::string address, account;
  const Admission::Result result;
};

// Holds one gate slot for the length of a scope, so every return path of the hashing functions
// gives it back.
struct Accounts::Slot {
  explicit Slot(Gate& gate) : gate(gate) { gate.Enter(); }
  ~Slot() { gate.Leave(); }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  Gate& gate;
};

// argon2id at the interactive limits is bound by memory bandwidth (64 MiB per hash): beyond a few
// at once the throughput barely grows while each hash, and every download beside it, slows down.
unsigned Accounts::HashSlots() { return std::clamp(std::thread::hardware_concurrency() / 4, 1u, 4u); }

// Passing 0 for `hashes_in_flight` picks the default of twice the hash slots, so about as many
// requests may wait for a slot as are hashing. Throws when libsodium cannot start or the first
// hash fails.
Accounts::Accounts(Store& store, Clock now, unsigned hashes_in_flight)
    : store(store), now(std::move(now)), admission(hashes_in_flight > 0 ? hashes_in_flight : 2 * HashSlots()) {
  // Must come before the other libsodium calls. It returns 1 when the library was started earlier,
  // so only a negative result is an error.
  if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
  unsigned char random[32];
  randombytes_buf(random, sizeof random);
  // The dummy is a real hash of a random password nobody is told, made with the same limits as
  // users' hashes, so Login spends equal work on an email without an account.
  auto hash = HashPassword(Hex(random, sizeof random));
  if (!hash) throw std::runtime_error("cannot hash a password (out of memory?)");
  dummy_hash = std::move(*hash);
  FoldStoredEmails();
}

std::string Accounts::EmailKey(std::string_view email) {
  auto trimmed = Trim(email);
  // Not UTF-8: kept as it is, which matches no stored (valid) email.
  return FoldedNfc(trimmed).value_or(std::string(trimmed));
}

// Rows from before emails were folded. Where two rows fold to one email (an NFD twin, a case
// variant outside ASCII), the older keeps the email and the newer stays as it was.
void Accounts::FoldStoredEmails() {
  constexpr std::string_view Done = "emails_folded";
  if (store.Meta(Done)) return;
  bool ok = store.Transact([&](Store::Session& session) {
    // The rows are read in full first, so the updates do not change the table while a SELECT is
    // still stepping through it.
    std::vector<std::pair<int64_t, std::string>> rows;
    session.Run("SELECT id, email FROM users ORDER BY id", {},
                [&](sqlite3_stmt* s) { rows.emplace_back(sqlite3_column_int64(s, 0), ColumnText(s, 1)); });
    for (const auto& [id, email] : rows) {
      const std::string key = EmailKey(email);
      if (key == email) continue;
      // OR IGNORE lets a row whose new email would break a constraint keep its old one, and the
      // loop goes on with the next row instead of failing the whole pass.
      session.Run("UPDATE OR IGNORE users SET email = ?2 WHERE id = ?1", [&, user = id](sqlite3_stmt* s) {
        sqlite3_bind_int64(s, 1, user);
        BindText(s, 2, key);
      });
    }
    return true;
  });
  // The mark is set after the transaction has succeeded. A failed pass leaves it unset and is
  // tried again at the next construction.
  if (ok) store.SetMeta(Done, "1");
}

// Counts one sign-up for the address and returns 0, or returns the seconds to wait without
// counting it, or -1 when the database fails. A refused try adds no row, so trying again does not
// lengthen the wait.
int64_t Accounts::CountSignUp(std::string_view address) {
  const int64_t at = Now();
  int64_t wait = 0;
  bool ok = store.Transact([&](Store::Session& session) {
    session.Run("DELETE FROM sign_ups WHERE at <= ?1",
                [&](sqlite3_stmt* s) { sqlite3_bind_int64(s, 1, at - SignUpWindowSeconds); });
    // Old rows were deleted just above, so the query needs no time condition. As an example, with
    // a limit of 3, a window of 3600 s and sign-ups at 100, 200 and 300, OFFSET 2 gives 100, and
    // at 400 the wait is 100 + 3600 - 400 = 3300 s.
    int64_t oldest_counted = 0;
    session.Run("SELECT at FROM sign_ups WHERE address = ?1 ORDER BY at DESC LIMIT 1 OFFSET ?2",
                [&](sqlite3_stmt* s) {
                  BindText(s, 1, address);
                  sqlite3_bind_int(s, 2, MaxSignUpsPerHour - 1);
                },
                [&](sqlite3_stmt* s) { oldest_counted = sqlite3_column_int64(s, 0); });
    if (oldest_counted > 0) {
      wait = std::max<int64_t>(1, oldest_counted + SignUpWindowSeconds - at);
      return true;
    }
    return session.Run("INSERT INTO sign_ups (address, at) VALUES (?1, ?2)", [&](sqlite3_stmt* s) {
      BindText(s, 1, address);
      sqlite3_bind_int64(s, 2, at);
    });
  });
  return ok ? wait : -1;
}

// Whole seconds, from the clock given to the constructor if there is one, otherwise from the
// system clock. Methods read it once and reuse the value, so their limits and the rows they write
// agree.
int64_t Accounts::Now() const {
  if (now) return now();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Waits for a slot and then hashes, so it can block for as long as the hashes ahead of it take.
// The result is a text that carries its own salt and cost limits, which is why one column is
// enough. Gives nullopt when libsodium fails, typically for lack of memory.
std::optional<std::string> Accounts::HashPassword(std::string_view password) {
  Slot slot(gate);
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
    return std::nullopt;
  return std::string(out);
}

// Takes a slot as HashPassword does, since verifying means computing the hash again with the salt
// and limits read from `hash`.
bool Accounts::VerifyPassword(const std::string& hash, std::string_view password) {
  Slot slot(gate);
  return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

// Counts code points, or gives nullopt when the text is not valid UTF-8. For the bytes c3 a9 the
// lead gives extra = 1 and cp = 3, the next byte adds 0x29, and cp becomes 0xe9: one character
// from two bytes.
std::optional<size_t> Accounts::CharCount(std::string_view text) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++count) {
    auto c = static_cast<unsigned char>(text[i]);
    size_t extra = 0;
    uint32_t cp = c;
    if (c >= 0xc2 && c <= 0xdf) {
      extra = 1;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      extra = 2;
      cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      extra = 3;
      cp = c & 0x07;
    } else if (c >= 0x80) {
      // Catches stray continuation bytes (80 to bf), c0 and c1, which could only start overlong
      // forms, and f5 and above, which would lie past Unicode. As two-byte leads start at c2, the
      // overlong test below can skip that length.
      return std::nullopt;
    }
    // Written as a subtraction from the size so that the loop below cannot read past the end: a
    // lead byte in last place has text.size() - i = 1, and any extra of 1 or more is refused.
    if (extra >= text.size() - i) return std::nullopt;
    for (size_t k = 1; k <= extra; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (next & 0x3f);
    }
    // Overlong forms, surrogates and values past Unicode are not UTF-8.
    if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10ffff)) ||
        (cp >= 0xd800 && cp <= 0xdfff))
      return std::nullopt;
    i += extra + 1;
  }
  return count;
}

// Expects trimmed text, because a blank in the local part or the domain is refused. The limits
// count bytes.
bool Accounts::ValidEmail(std::string_view email) {
  if (email.empty() || email.size() > MaxEmailBytes || !CharCount(email)) return false;
  auto at = email.find('@');
  if (at == std::string_view::npos || email.find('@', at + 1) != std::string_view::npos) return false;
  std::string_view local = email.substr(0, at);
  std::string_view domain = email.substr(at + 1);
  if (local.empty() || local.size() > 64 || local.front() == '.' || local.back() == '.' ||
      local.find("..") != std::string_view::npos)
    return false;
  if (!std::all_of(local.begin(), local.end(), [](char c) { return LocalChar(static_cast<unsigned char>(c)); }))
    return false;
  // At least one dot is required, so a bare host name such as "localhost" is refused.
  if (domain.find('.') == std::string_view::npos) return false;
  // Walks the labels between dots. For the domain "b." the first round checks "b", the second
  // starts at the end of the text and gets an empty label, which DomainLabel refuses; so leading,
  // doubled and trailing dots all fail.
  for (size_t start = 0;;) {
    auto dot = domain.find('.', start);
    if (!DomainLabel(domain.substr(start, dot == std::string_view::npos ? dot : dot - start))) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Returns Created to mean that the input is acceptable; nothing is stored here.
Accounts::CreateStatus Accounts::CheckNewAccount(std::string_view email, std::string_view name,
                                                 std::string_view password) {
  // Both forms are checked because folding can change the characters and the byte length, and the
  // folded form is the one that Create stores.
  if (!ValidEmail(Trim(email)) || !ValidEmail(EmailKey(email))) return CreateStatus::InvalidEmail;
  static_assert(MaxNameChars == MaxDisplayNameChars);
  if (!CheckDisplayName(name)) return CreateStatus::InvalidName;
  auto password_chars = CharCount(password);
  // A password that is not UTF-8 is measured in bytes instead of being refused, as in SetPassword.
  if (password.size() > MaxPasswordBytes || password_chars.value_or(password.size()) < MinPasswordChars)
    return CreateStatus::InvalidPassword;
  return CreateStatus::Created;
}

// Runs the cheap checks first, then admission, then the sign-up count, and hashes last. A busy
// refusal therefore uses up none of the address's sign-ups, while a taken email does use one.
Accounts::Created Accounts::Create(std::string_view email, std::string_view name, std::string_view password,
                                   std::string_view address) {
  Created result;
  result.status = CheckNewAccount(email, name, password);
  if (result.status != CreateStatus::Created) return result;
  AccountUser user{0, *CheckDisplayName(name), EmailKey(email)};
  Ticket ticket(admission, std::string(address), user.email);
  if (ticket.result != Admission::Result::Admitted)
    return {CreateStatus::Busy, {}, BusyRetrySeconds};
  // Without an address the sign-up limit does not apply, but the ticket above still counts the
  // call under the empty address.
  if (!address.empty()) {
    const int64_t wait = CountSignUp(address);
    if (wait < 0) return {CreateStatus::Failed, {}};
    if (wait > 0) return {CreateStatus::TooManySignUps, {}, wait};
  }
  // A taken email is hashed too, so the answer's time does not tell that it has an account; the
  // insert settles which it is.
  auto hash = HashPassword(password);
  if (!hash) return {CreateStatus::Failed, {}};
  bool taken = false;
  bool ok = store.Transact([&](Store::Session& session) {
    // Looked up after the hash, in the same transaction as the insert, so two sign-ups that hashed
    // the same email side by side are told apart here.
    if (SelectUser(session, user.email)) {
      taken = true;
      return false;
    }
    session.Run("INSERT INTO users (email, name, password_hash, created) VALUES (?1, ?2, ?3, ?4)",
                [&](sqlite3_stmt* s) {
                  BindText(s, 1, user.email);
                  BindText(s, 2, user.name);
                  BindText(s, 3, *hash);
                  sqlite3_bind_int64(s, 4, Now());
                });
    user.id = session.LastInsertId();
    return true;
  });
  // Tested before `ok`, because the transaction also returns false for a taken email and would
  // otherwise be reported as Failed.
  if (taken) return {CreateStatus::EmailTaken, {}};
  if (!ok) return {CreateStatus::Failed, {}};
  return {CreateStatus::Created, std::move(user)};
}

bool Accounts::SetPassword(std::string_view email, std::string_view password) {
  if (password.size() > MaxPasswordBytes || CharCount(password).value_or(password.size()) < MinPasswordChars)
    return false;
  // Looked up first so that an unknown email costs no hash. The update checks again through its
  // change count, as the account could be gone by then.
  if (!FindByEmail(email)) return false;
  auto hash = HashPassword(password);
  if (!hash) return false;
  int changed = 0;
  bool ok = store.Transact([&](Store::Session& session) {
    session.Run("UPDATE users SET password_hash = ?2 WHERE email = ?1", [&](sqlite3_stmt* s) {
      BindText(s, 1, EmailKey(email));
      BindText(s, 2, *hash);
    });
    changed = session.Changes();
    return true;
  });
  return ok && changed == 1;
}

std::optional<AccountUser> Accounts::FindByEmail(std::string_view email) {
  std::optional<StoredUser> found;
  store.Transact([&](Store::Session& session) {
    found = SelectUser(session, EmailKey(email));
    return true;
  });
  if (!found) return std::nullopt;
  return found->user;
}

Accounts::LoginResult Accounts::Login(std::string_view email, std::string_view password, std::string_view address,
                                      std::string_view device) {
  using Kind = LoginResult::Kind;
  auto Only = [](Kind kind, int64_t retry_after = 0) {
    LoginResult result;
    result.kind = kind;
    result.retry_after = retry_after;
    return result;
  };
  const std::string key = EmailKey(email);
  // Lives until Login returns, so the place stays taken through the hash and the writing of the
  // token. A refusal here leaves no row in login_attempts.
  Ticket ticket(admission, std::string(address), key);
  if (ticket.result == Admission::Result::Full) return Only(Kind::Busy, BusyRetrySeconds);
  if (ticket.result == Admission::Result::Crowded) return Only(Kind::TooManyAttempts, BusyRetrySeconds);
  const int64_t at = Now();
  int64_t locked = 0;
  int64_t attempt = 0;
  std::optional<StoredUser> found;
  // The attempt is written before the password is checked: it counts as a failure until the
  // check clears it, so parallel guesses cannot slip past the limit.
  bool ok = store.Transact([&](Store::Session& session) {
    session.Run("DELETE FROM login_attempts WHERE at <= ?1",
                [&](sqlite3_stmt* s) { sqlite3_bind_int64(s, 1, at - FailureWindowSeconds); });
    // The longer of the two waits is reported, since both locks must end before a try can pass.
    locked = std::max(LockedFor(session, EmailAttempts, key, at), LockedFor(session, AddressAttempts, address, at));
    // Returns before the insert, so tries made during a lock are not counted and do not prolong
    // it.
    if (locked > 0) return true;
    session.Run("INSERT INTO login_attempts (email, address, at) VALUES (?1, ?2, ?3)", [&](sqlite3_stmt* s) {
      BindText(s, 1, key);
      BindText(s, 2, address);
      sqlite3_bind_int64(s, 3, at);
    });
    attempt = session.LastInsertId();
    found = SelectUser(session, key);
    return true;
  });
  if (!ok) return Only(Kind::Failed);
  if (locked > 0) return Only(Kind::TooManyAttempts, locked);

  // Unknown emails verify against the dummy hash: the same work, the same answer.
  const bool verified = VerifyPassword(found ? found->hash : dummy_hash, password);
  // `found` is tested as well, so that even a password matching the dummy hash is refused.
  // Settling the row makes it count for the address too, where until now it counted for the email
  // alone.
  if (!verified || !found) {
    store.Transact([&](Store::Session& session) {
      return session.Run("UPDATE login_attempts SET settled = 1 WHERE id = ?1",
                         [&](sqlite3_stmt* s) { sqlite3_bind_int64(s, 1, attempt); });
    });
    return Only(Kind::InvalidCredentials);
  }

  unsigned char raw[TokenBytes];
  randombytes_buf(raw, sizeof raw);
  std::string token = Hex(raw, sizeof raw);
  sodium_memzero(raw, sizeof raw);
  ok = store.Transact([&](Store::Session& session) {
    // A success forgives the email's failures, not the address's: an attacker cannot reset
    // the count for a whole address by logging into an account of their own.
    session.Run("DELETE FROM login_attempts WHERE id = ?1 OR email = ?2", [&](sqlite3_stmt* s) {
      sqlite3_bind_int64(s, 1, attempt);
      BindText(s, 2, key);
    });
    session.Run("DELETE FROM tokens WHERE last_used <= ?1",
                [&](sqlite3_stmt* s) { sqlite3_bind_int64(s, 1, at - TokenIdleSeconds); });
    // ?3 fills both created and last_used, so a new token starts its idle time at the login.
    session.Run("INSERT INTO tokens (hash, user_id, created, last_used, device) VALUES (?1, ?2, ?3, ?3, ?4)",
                [&](sqlite3_stmt* s) {
                  BindText(s, 1, TokenHash(token));
                  sqlite3_bind_int64(s, 2, found->user.id);
                  sqlite3_bind_int64(s, 3, at);
                  BindText(s, 4, device.substr(0, 200));
                });
    // Each login makes a token; an account that logs in in a loop keeps only its newest ones.
    session.Run("DELETE FROM tokens WHERE user_id = ?1 AND rowid NOT IN "
                "(SELECT rowid FROM tokens WHERE user_id = ?1 ORDER BY created DESC, rowid DESC LIMIT ?2)",
                [&](sqlite3_stmt* s) {
                  sqlite3_bind_int64(s, 1, found->user.id);
                  sqlite3_bind_int(s, 2, MaxLiveTokens);
                });
    return true;
  });
  if (!ok) return Only(Kind::Failed);
  return {Kind::LoggedIn, std::move(token), found->user, 0};
}

// Finds the user of a live token and extends the token's life. A token idle for TokenIdleSeconds
// or longer is deleted on sight and gives nullopt, as an unknown one does.
std::optional<AccountUser> Accounts::UserOfToken(std::string_view token) {
  const int64_t at = Now();
  const std::string hash = TokenHash(token);
  std::optional<AccountUser> user;
  int64_t last_used = 0;
  store.Transact([&](Store::Session& session) {
    session.Run("SELECT t.last_used, u.id, u.name, u.email FROM tokens t JOIN users u ON u.id = t.user_id "
                "WHERE t.hash = ?1",
                [&](sqlite3_stmt* s) { BindText(s, 1, hash); },
                [&](sqlite3_stmt* s) {
                  last_used = sqlite3_column_int64(s, 0);
                  user = AccountUser{sqlite3_column_int64(s, 1), ColumnText(s, 2), ColumnText(s, 3)};
                });
    if (!user) return true;
    if (last_used <= at - TokenIdleSeconds) {
      user.reset();
      session.Run("DELETE FROM tokens WHERE hash = ?1", [&](sqlite3_stmt* s) { BindText(s, 1, hash); });
    } else if (at - last_used >= 60) {
      // Once a minute is precise enough for a 90-day idle limit and spares a write per request.
      session.Run("UPDATE tokens SET last_used = ?2 WHERE hash = ?1", [&](sqlite3_stmt* s) {
        BindText(s, 1, hash);
        sqlite3_bind_int64(s, 2, at);
      });
    }
    return true;
  });
  return user;
}

// True when a live token was removed. An expired one is removed too but reported as false, so that
// logout answers as for an unknown token.
bool Accounts::Revoke(std::string_view token) {
  const int64_t at = Now();
  const std::string hash = TokenHash(token);
  int live = 0;
  bool ok = store.Transact([&](Store::Session& session) {
    session.Run("DELETE FROM tokens WHERE hash = ?1 AND last_used > ?2", [&](sqlite3_stmt* s) {
      BindText(s, 1, hash);
      sqlite3_bind_int64(s, 2, at - TokenIdleSeconds);
    });
    // Must be read before the second DELETE, which would replace the count of live rows with its
    // own.
    live = session.Changes();
    session.Run("DELETE FROM tokens WHERE hash = ?1", [&](sqlite3_stmt* s) { BindText(s, 1, hash); });
    return true;
  });
  return ok && live > 0;
}

// Unkeyed and without salt, so the same token gives the same text and can be found by equality in
// SQL. A fast hash is enough here, unlike for passwords, because tokens are long random values.
std::string Accounts::TokenHash(std::string_view token) {
  unsigned char hash[crypto_generichash_BYTES];
  crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(token.data()), token.size(), nullptr,
                     0);
  return Hex(hash, sizeof hash);
}

// On failure `error` is set and `accounts` stays null, so callers must test `error` first. The
// Accounts constructor may still throw. A failure to create the folder is not reported by itself;
// it shows when the database is opened.
DataFolderAccounts OpenAccounts(const std::filesystem::path& data_dir) {
  DataFolderAccounts opened;
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  opened.store = std::make_unique<Store>();
  opened.error = opened.store->Open(data_dir / "server.db");
  if (!opened.error.empty()) {
    opened.error = "database " + (data_dir / "server.db").string() + ": " + opened.error;
    return opened;
  }
  opened.accounts = std::make_unique<Accounts>(*opened.store);
  return opened;
}

// Returns an empty string on success, otherwise a message for the operator.
std::string AddUser(const std::filesystem::path& data_dir, std::string_view email, std::string_view name,
                    std::string_view password) {
  auto opened = OpenAccounts(data_dir);
  if (!opened.error.empty()) return opened.error;
  using Status = Accounts::CreateStatus;
  switch (opened.accounts->Create(email, name, password).status) {
    case Status::Created: return {};
    case Status::EmailTaken: return "there is already an account for that email";
    case Status::InvalidEmail: return "that is not an email address";
    case Status::InvalidName: return "the name must have 1 to 64 characters, none of them control characters";
    case Status::InvalidPassword: return "the password must have at least 8 characters";
    case Status::TooManySignUps:
    case Status::Busy:
    case Status::Failed: break;
  }
  return "the database refused the new account";
}

namespace {

// 20 characters of a 56-letter alphabet without look-alikes: about 116 bits.
std::string RandomPassword() {
  constexpr std::string_view Letters = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::string password;
  // randombytes_uniform picks each index with equal chance, which taking a random number modulo 56
  // would not.
  for (int i = 0; i < 20; ++i) password += Letters[randombytes_uniform(static_cast<uint32_t>(Letters.size()))];
  return password;
}

// Written under a hidden name with mode 0600 from the start, then renamed into place.
bool WritePrivateFile(const std::filesystem::path& file, const std::string& text) {
  // The temporary file sits in the same folder because rename replaces a file in one step only
  // within a file system. A leftover from an interrupted run is unlinked first, as O_EXCL would
  // refuse to open over it.
  auto hidden = file.parent_path() / ("." + file.filename().string() + ".tmp");
  ::unlink(hidden.c_str());
  int fd = ::open(hidden.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // The call stands before `ok` in the condition so that it runs even after a failed write; the
  // same goes for close, which must release the descriptor either way. Syncing before the rename
  // gets the text to disk before the final name points to it.
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(hidden.c_str(), file.c_str()) == 0;
  if (!ok) ::unlink(hidden.c_str());
  return ok;
}

}  // namespace

// Can be run repeatedly: with both the account and the login file present it changes nothing.
bool MakeDemoAccount(const std::filesystem::path& data_dir, const std::function<void(std::string_view)>& sink) {
  auto log = [&sink](std::string_view line) {
    if (sink) sink(line);
  };
  auto opened = OpenAccounts(data_dir);
  if (!opened.error.empty()) {
    log(opened.error);
    return false;
  }
  const auto file = data_dir / DemoLoginFile;
  std::error_code ec;
  const bool exists = opened.accounts->FindByEmail(DemoEmail).has_value();
  if (exists && std::filesystem::exists(file, ec)) {
    log("demo login (email and password) in " + file.string());
    return true;
  }
  const std::string password = RandomPassword();
  // With the account there but the file gone, the old password cannot be recovered from its hash,
  // so a new one is set.
  bool made = exists ? opened.accounts->SetPassword(DemoEmail, password)
                     : opened.accounts->Create(DemoEmail, DemoName, password).status == Accounts::CreateStatus::Created;
  if (!made) {
    log("cannot make the demo account");
    return false;
  }
  if (!WritePrivateFile(file, "email: " + std::string(DemoEmail) + "\npassword: " + password + "\n")) {
    log("cannot write " + file.string());
    return false;
  }
  log("demo login (email and password) written to " + file.string());
  return true;
}

namespace {

void Error(HttpResponse& response, int status, std::string_view code) {
  response.Json(status, {{"error", code}});
}

// "name (platform app_version)" of the login's device record, for the token's row.
std::string DeviceText(const nlohmann::json& body) {
  auto device = body.find("device");
  if (device == body.end() || !device->is_object()) return {};
  std::string text;
  for (const char* key : {"name", "platform", "app_version"}) {
    auto it = device->find(key);
    if (it == device->end() || !it->is_string()) continue;
    // The space goes between parts that are present, so missing or non-text fields leave no gap:
    // "Tab", "android" and "1.2" give "Tab android 1.2", and without a platform "Tab 1.2".
    if (!text.empty()) text += ' ';
    text += it->get<std::string>();
  }
  return text;
}

}  // namespace

// The handlers hold the shared pointer by value, so the accounts live as long as any of the
// returned routes.
std::vector<HttpRoute> AccountRoutes(std::shared_ptr<Accounts> accounts, const ApiContext& context) {
  auto log = context.log;
  auto say = [log](const std::string& line) {
    if (log) log(line);
  };
  std::vector<HttpRoute> routes;

  HttpRoute login;
  login.method = "POST";
  login.path = "/api/auth/login.php";
  login.max_body = 16 * 1024;
  login.handle = [accounts, say](const HttpRequest& request, HttpResponse& response) {
    if (!request.HasJsonBody()) return Error(response, 415, "unsupported_media_type");
    // The last argument turns exceptions off: broken JSON gives a discarded value, which is not an
    // object and so gets the 400 below.
    auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object()) return Error(response, 400, "bad_request");
    auto email = body.find("email");
    auto password = body.find("password");
    // The find results are compared with end() before being dereferenced. Empty and overlong input
    // is refused here, before Login, and so costs neither an attempt row nor a hash.
    if (email == body.end() || password == body.end() || !email->is_string() || !password->is_string() ||
        Trim(email->get_ref<const std::string&>()).empty() || password->get_ref<const std::string&>().empty() ||
        password->get_ref<const std::string&>().size() > Accounts::MaxPasswordBytes)
      return Error(response, 400, "bad_request");
    auto result = accounts->Login(email->get_ref<const std::string&>(), password->get_ref<const std::string&>(),
                                  AddressKey(request.remote_address), DeviceText(body));
    using Kind = Accounts::LoginResult::Kind;
    switch (result.kind) {
      case Kind::LoggedIn:
        say("login: user #" + std::to_string(result.user.id) + " from " + request.remote_address);
        response.Json(200, {{"token", result.token}, {"user", result.user.Json()}});
        return;
      case Kind::InvalidCredentials:
        say("login: refused from " + request.remote_address);
        return Error(response, 401, "invalid_credentials");
      case Kind::TooManyAttempts:
        say("login: locked for " + std::to_string(result.retry_after) + " s from " + request.remote_address);
        response.Json(429, {{"error", "too_many_attempts"}, {"retry_after", result.retry_after}});
        response.headers.emplace_back("Retry-After", std::to_string(result.retry_after));
        return;
      case Kind::Busy:  // not logged: a flood would fill the log
        response.Json(503, {{"error", "too_many_attempts"}, {"retry_after", result.retry_after}});
        response.headers.emplace_back("Retry-After", std::to_string(result.retry_after));
        return;
      case Kind::Failed:
        break;
    }
    say("login: the database failed");
    Error(response, 500, "server_error");
  };
  login.hashes = true;
  // Answers with the same body and header as the handler's own 429 and 503, so a client can read
  // the wait in one way.
  login.busy = [](int status, int64_t retry_after, HttpResponse& response) {
    response.Json(status, {{"error", "too_many_attempts"}, {"retry_after", retry_after}});
    response.headers.emplace_back("Retry-After", std::to_string(retry_after));
  };
  routes.push_back(std::move(login));

  HttpRoute me;
  me.method = "GET";
  me.path = "/api/auth/me.php";
  me.handle = [accounts](const HttpRequest& request, HttpResponse& response) {
    auto token = request.BearerToken();
    auto user = token ? accounts->UserOfToken(*token) : std::nullopt;
    if (!user) return Error(response, 401, "invalid_token");
    response.Json(200, {{"user", user->Json()}});
  };
  routes.push_back(std::move(me));

  HttpRoute logout;
  logout.method = "POST";
  logout.path = "/api/auth/logout.php";
  logout.handle = [accounts](const HttpRequest& request, HttpResponse& response) {
    auto token = request.BearerToken();
    // A missing, unknown or expired token gets the same 401.
    if (!token || !accounts->Revoke(*token)) return Error(response, 401, "invalid_token");
    response.Json(200, nlohmann::json::object());
  };
  routes.push_back(std::move(logout));
  return routes;
}

}  // namespace cadro::server
