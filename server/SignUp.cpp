/*
 * Serves one HTML form over GET and turns its POST into an account. The GET handler puts a signed
 * token in the page's hidden field; the POST path refuses a foreign Origin, decodes the body,
 * checks the token and the fields, and only then asks Accounts to create. SignUp gathers the
 * result in an Outcome, and Answer turns an Outcome into headers and a page for all the handlers.
 * They share one FormTokens, as a token verifies only under the key that made it. SignUp leaves
 * the token empty, so its caller must set one before Answer when the form is shown again.
 */
#include "server/SignUp.h"

#include "server/HttpsServer.h"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdio>

#include "server/Accounts.h"

namespace cadro::server {
namespace {

// Both routes and the form's action use this path, so a post comes back to the handler that
// expects it.
constexpr std::string_view PagePath = "/trails/user_register.html";

// The value 0 to 15 of a hex digit in either case; -1 for other characters, which FormDecode tests
// for before it combines two digits.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes form encoding in one pass, so a decoded '%' or '+' is not decoded again: "a+b%2Bc" gives
// "a b+c". An escape that is cut short or not hex fails the whole text.
std::optional<std::string> FormDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Both digits must lie inside the text: "%41" has size 3 and passes with i = 0, "%4" has
      // size 2 and fails.
      if (i + 2 >= text.size()) return std::nullopt;
      int high = HexDigit(text[i + 1]);
      int low = HexDigit(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      // "%4a" gives 4 * 16 + 10 = 74, the letter 'J'. The loop's own ++i steps over the '%', so
      // only the two digits are skipped below.
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// The fields a page may fill in again. The passwords are left out, so they are not written back
// into the HTML.
struct Form {
  std::string email;
  std::string name;
};

// Form tokens: "<issued, hex seconds>.<nonce>.<MAC of both>" under a key of this process, good
// for TokenSeconds. A page of another site cannot read our form, so it cannot post a token.
class FormTokens {
 public:
  static constexpr int64_t TokenSeconds = 3600;
  // A new key for each object: forms handed out before a restart fail Valid afterwards and are
  // answered as expired. libsodium must be initialised first.
  FormTokens() { crypto_auth_keygen(key); }
  ~FormTokens() { sodium_memzero(key, sizeof key); }
  FormTokens(const FormTokens&) = delete;
  FormTokens& operator=(const FormTokens&) = delete;

  // The nonce makes tokens of the same second differ. The length is fixed at 16 + 1 + 32 + 1 + 64
  // = 114 characters, which must stay within the 128 that Valid accepts.
  std::string Make() const {
    unsigned char nonce[16];
    randombytes_buf(nonce, sizeof nonce);
    const std::string text = Hex16(Now()) + "." + HexOf(nonce, sizeof nonce);
    return text + "." + Mac(text);
  }
  // Checks the MAC first and reads the time only from text this key has signed. Nothing is
  // recorded, so one token may be posted repeatedly until it expires.
  bool Valid(std::string_view token) const {
    auto last = token.rfind('.');
    if (last == std::string_view::npos || token.size() > 128) return false;
    const std::string signed_part(token.substr(0, last));
    const std::string expected = Mac(signed_part);
    // The lengths must match before the compare, because sodium_memcmp reads expected.size() bytes
    // from both sides. It takes the same time wherever the bytes differ.
    if (token.size() - last - 1 != expected.size() ||
        sodium_memcmp(token.data() + last + 1, expected.data(), expected.size()) != 0)
      return false;
    auto dot = signed_part.find('.');
    // Hex16 writes exactly 16 digits, so the first dot stands at index 16.
    if (dot != 16) return false;
    int64_t issued = 0;
    for (char c : signed_part.substr(0, dot)) {
      int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
      if (d < 0) return false;
      issued = issued * 16 + d;
    }
    const int64_t age = Now() - issued;
    // An age of 3600 still passes and 3601 does not. The time is the wall clock's, so a clock set
    // back can make the age negative, and the token is refused.
    return age >= 0 && age <= TokenSeconds;
  }

 private:
  static int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  static std::string HexOf(const unsigned char* bytes, size_t n) {
    // sodium_bin2hex also writes a closing NUL, so 16 bytes need room for 33 characters; pop_back
    // then drops the NUL.
    std::string out(n * 2 + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), bytes, n);
    out.pop_back();
    return out;
  }
  static std::string Hex16(int64_t value) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
  }
  std::string Mac(const std::string& text) const {
    unsigned char mac[crypto_auth_BYTES];
    crypto_auth(mac, reinterpret_cast<const unsigned char*>(text.data()), text.size(), key);
    return HexOf(mac, sizeof mac);
  }
  // Written only by the constructor and wiped by the destructor. Make and Valid just read it, so
  // handlers on several threads need no lock for it.
  unsigned char key[crypto_auth_KEYBYTES];
};

struct Outcome {
  int status = 200;
  std::string title;
  std::string message;   // plain text, escaped when written
  bool show_form = true;
  Form form;             // what to fill in again
  std::string token;     // the form's token, when it is shown
  int64_t retry_after = 0;  // seconds, for a Retry-After
};

// Every value that varies goes through HtmlEscape here, so an Outcome must hold raw text; escaping
// it earlier would show the entities to the user. The input names must match those SignUp looks
// up.
std::string Page(const Outcome& o) {
  std::string html =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>" + HtmlEscape(o.title) + " - Cadro</title>\n"
      "<style>\n"
      "body{font-family:sans-serif;background:#10151c;color:#e8edf2;margin:0;padding:2em 1em}\n"
      "main{max-width:26em;margin:0 auto}\n"
      "h1{font-size:1.5em;margin:0 0 .8em}\n"
      "label{display:block;margin:1em 0 .3em}\n"
      "input{box-sizing:border-box;width:100%;padding:.6em;font-size:1em;border-radius:.4em;"
      "border:1px solid #3a4654;background:#1a222c;color:inherit}\n"
      "button{margin-top:1.5em;width:100%;padding:.8em;font-size:1em;border:0;border-radius:.4em;"
      "background:#2f9e6e;color:#fff}\n"
      ".message{padding:.8em;border-radius:.4em;background:#24303d}\n"
      ".message--error{background:#5a2430}\n"
      ".hint{color:#9aa7b4;font-size:.9em}\n"
      "</style>\n</head>\n<body>\n<main>\n<h1>" +
      HtmlEscape(o.title) + "</h1>\n";
  if (!o.message.empty()) {
    html += std::string("<p id=\"message\" class=\"message") + (o.status >= 400 ? " message--error" : "") +
            "\">" + HtmlEscape(o.message) + "</p>\n";
  }
  if (o.show_form) {
    html += "<form method=\"post\" action=\"" + std::string(PagePath) +
            "\" accept-charset=\"utf-8\">\n"
            "<input type=\"hidden\" name=\"form_token\" value=\"" + HtmlEscape(o.token) + "\">\n"
            "<label for=\"email\">Email</label>\n"
            "<input id=\"email\" name=\"email\" type=\"email\" autocomplete=\"email\" required maxlength=\"254\" "
            "value=\"" + HtmlEscape(o.form.email) + "\">\n"
            "<label for=\"name\">Name</label>\n"
            "<input id=\"name\" name=\"name\" type=\"text\" autocomplete=\"nickname\" required maxlength=\"64\" "
            "value=\"" + HtmlEscape(o.form.name) + "\">\n"
            "<label for=\"password\">Password</label>\n"
            "<input id=\"password\" name=\"password\" type=\"password\" autocomplete=\"new-password\" required "
            "minlength=\"8\">\n"
            "<label for=\"password2\">Password again</label>\n"
            "<input id=\"password2\" name=\"password2\" type=\"password\" autocomplete=\"new-password\" required "
            "minlength=\"8\">\n"
            "<p class=\"hint\">At least 8 characters. Your name is what other riders see.</p>\n"
            "<button id=\"submit\" type=\"submit\">Create account</button>\n"
            "</form>\n";
  }
  html += "</main>\n</body>\n</html>\n";
  return html;
}

void Answer(HttpResponse& response, const Outcome& outcome) {
  response.status = outcome.status;
  response.content_type = "text/html; charset=utf-8";
  response.body = Page(outcome);
  // The page's inline style block needs 'unsafe-inline', and its own post needs form-action
  // 'self'; default-src 'none' shuts out scripts and other loads.
  response.headers.emplace_back("Content-Security-Policy",
                                "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; "
                                "frame-ancestors 'none'; base-uri 'none'");
  response.headers.emplace_back("X-Content-Type-Options", "nosniff");
  // Not "no-referrer": under it a browser posts the form with "Origin: null", which is what a
  // foreign page can send too. The page links nowhere else, so same-origin gives nothing away.
  response.headers.emplace_back("Referrer-Policy", "same-origin");
  // The page carries a token that expires and perhaps an email, so no cache may keep it.
  response.headers.emplace_back("Cache-Control", "no-store");
  if (outcome.retry_after > 0) response.headers.emplace_back("Retry-After", std::to_string(outcome.retry_after));
}

// The first field of a name wins: "email=a&email=b" gives "a". A missing field reads as empty, the
// same as one left blank.
std::string Field(const std::vector<std::pair<std::string, std::string>>& fields, std::string_view name) {
  auto it = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.first == name; });
  return it == fields.end() ? std::string() : it->second;
}

std::string Lower(std::string text) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // bytes above 0x7f can be as plain char.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// A browser names the page a post comes from; it must be this server as the browser reached it.
// Clients that send no Origin are no browser's cross-site post.
bool ForeignOrigin(const HttpRequest& request) {
  auto origin = request.Header("origin");
  if (!origin) return false;
  auto host = request.Header("host");
  return !host || Lower(*origin) != "https://" + Lower(*host);
}

Outcome SignUp(Accounts& accounts, const FormTokens& tokens, const HttpRequest& request) {
  Outcome o;
  o.title = "Create your Cadro account";
  if (ForeignOrigin(request)) {
    o.status = 403;
    o.message = "This form can only be sent from its own page.";
    o.show_form = false;
    return o;
  }
  auto type = request.Header("content-type").value_or("");
  // A prefix match, so a trailing "; charset=utf-8" is accepted.
  auto fields = type.rfind("application/x-www-form-urlencoded", 0) == 0 ? ParseFormBody(request.body)
                                                                         : std::nullopt;
  if (!fields) {
    o.status = 400;
    o.message = "The form did not arrive as it should. Please fill it in again.";
    return o;
  }
  // Filled before the token check, so a user whose form has expired gets the email and name back.
  o.form = {Field(*fields, "email"), Field(*fields, "name")};
  if (!tokens.Valid(Field(*fields, "form_token"))) {
    o.status = 400;
    o.message = "The form has expired. Please fill it in again.";
    return o;
  }
  const std::string password = Field(*fields, "password");
  using Status = Accounts::CreateStatus;
  // Created here means only that the input passed; no account exists until Create below returns
  // it.
  Status status = Accounts::CheckNewAccount(o.form.email, o.form.name, password);
  if (status == Status::Created && password != Field(*fields, "password2")) {
    o.status = 400;
    o.message = "The two passwords are not the same.";
    return o;
  }
  int64_t retry_after = 0;
  if (status == Status::Created) {
    auto created = accounts.Create(o.form.email, o.form.name, password, AddressKey(request.remote_address));
    status = created.status;
    retry_after = created.retry_after;
  }
  switch (status) {
    case Status::Created:
      o.status = 201;
      o.title = "Account created";
      o.message = "Welcome, " + o.form.name + "! Your account for " + o.form.email +
                  " is ready. Log in from the Cadro app with this email and your password.";
      o.show_form = false;
      break;
    case Status::EmailTaken:
      o.status = 409;
      o.message = "There is already an account for " + o.form.email + ". Log in from the app instead.";
      break;
    case Status::InvalidEmail:
      o.status = 400;
      o.message = "Enter a valid email address, like name@example.com.";
      break;
    case Status::InvalidName:
      o.status = 400;
      o.message = "Enter a name of 1 to 64 characters, without control characters or direction marks.";
      break;
    case Status::InvalidPassword:
      o.status = 400;
      o.message = "Choose a password of at least 8 characters.";
      break;
    case Status::TooManySignUps:
      o.status = 429;
      o.retry_after = retry_after;
      // Rounds up to whole minutes: 60 seconds give 1, 61 give 2.
      o.message = "Too many accounts were made from your network. Please try again in " +
                  std::to_string((retry_after + 59) / 60) + " minutes.";
      o.show_form = false;
      break;
    case Status::Busy:
      o.status = 503;
      o.retry_after = retry_after;
      o.message = "The server is busy. Please try again in a moment.";
      break;
    case Status::Failed:
      o.status = 500;
      o.message = "The account could not be created. Please try again later.";
      break;
  }
  return o;
}

}  // namespace

// Each input character is replaced once, so the '&' of an inserted entity is not escaped again.
// Bytes of UTF-8 sequences pass unchanged.
std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Splits at '&' and the first '=' before decoding, so an escaped separator stays in its value:
// "a=1&&b=x%26y&c" gives a "1", b "x&y" and c "". An empty body gives an empty list, not nullopt.
std::optional<std::vector<std::pair<std::string, std::string>>> ParseFormBody(std::string_view body) {
  std::vector<std::pair<std::string, std::string>> fields;
  while (!body.empty()) {
    auto amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    // Without the npos test, amp + 1 would wrap to 0 and the loop would take the same body
    // forever.
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto name = FormDecode(pair.substr(0, eq));
    // The same wrap would make a field without '=' its own value.
    auto value = FormDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!name || !value) return std::nullopt;
    fields.emplace_back(std::move(*name), std::move(*value));
  }
  return fields;
}

std::vector<HttpRoute> SignUpRoutes(std::shared_ptr<Accounts> accounts, const ApiContext& context) {
  auto log = context.log;
  std::vector<HttpRoute> routes;

  HttpRoute form;
  form.method = "GET";
  form.path = std::string(PagePath);
  // The handlers hold this by shared_ptr, so it lives as long as any of them.
  auto tokens = std::make_shared<FormTokens>();
  form.handle = [tokens](const HttpRequest&, HttpResponse& response) {
    Outcome o;
    o.title = "Create your Cadro account";
    o.token = tokens->Make();
    Answer(response, o);
  };
  routes.push_back(std::move(form));

  HttpRoute submit;
  submit.method = "POST";
  submit.path = std::string(PagePath);
  submit.max_body = 16 * 1024;
  submit.handle = [accounts, tokens, log](const HttpRequest& request, HttpResponse& response) {
    Outcome o = SignUp(*accounts, *tokens, request);
    if (log && o.status == 201) log("sign-up: a new account from " + request.remote_address);
    if (log && o.status == 429) log("sign-up: limit reached from " + request.remote_address);
    // A fresh token, so a form shown again has its full hour.
    if (o.show_form) o.token = tokens->Make();
    Answer(response, o);
  };
  submit.hashes = true;
  // Gets no request, so this form comes back without the email and name.
  submit.busy = [tokens](int status, int64_t retry_after, HttpResponse& response) {
    Outcome o;
    o.status = status;
    o.title = "Create your Cadro account";
    o.message = "The server is busy. Please try again in a moment.";
    o.retry_after = retry_after;
    o.token = tokens->Make();
    Answer(response, o);
  };
  routes.push_back(std::move(submit));
  return routes;
}

}  // namespace cadro::server
