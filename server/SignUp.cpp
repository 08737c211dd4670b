/*
 * Serves the web page on which a new user creates an account, and handles the form it posts. A GET
 * shows an empty form. A POST goes through ParseFormBody into SignUp, which checks the fields,
 * asks Accounts to create the account and describes the result as an Outcome. Answer turns an
 * Outcome into the response for both routes, with Page writing the HTML, so a refused form comes
 * back with a message and the email and name filled in.
 */
#include "server/SignUp.h"

#include <algorithm>

#include "server/Accounts.h"

namespace cadro::server {
namespace {

// The GET route, the POST route and the form's action all use this path, so the page posts to
// itself.
constexpr std::string_view PagePath = "/trails/user_register.html";

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one form name or value: "a%40b+c" becomes "a@b c", as %40 is 4 * 16 + 0 = 64, an "@".
// The output is not scanned again, so %2B gives a real plus sign and not a space.
std::optional<std::string> FormDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Two characters must follow the percent sign: in "%4", i + 2 is 2, the size, so it is
      // refused.
      if (i + 2 >= text.size()) return std::nullopt;
      int high = HexDigit(text[i + 1]);
      int low = HexDigit(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out += static_cast<char>(high * 16 + low);
      // Skips the two digits; the loop's own step passes the percent sign.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// The fields that are shown again after an error. The password is left out, so the page does not
// send it back.
struct Form {
  std::string email;
  std::string name;
};

// The defaults describe the plain form: status 200, no message, empty fields. The GET handler sets
// just the title.
struct Outcome {
  int status = 200;
  std::string title;
  std::string message;   // plain text, escaped when written
  bool show_form = true;
  Form form;             // what to fill in again
};

// The title, message, email and name each pass through HtmlEscape here, so callers must hand over
// plain text; text escaped beforehand would show its entities.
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
    // The length limits and `required` only help the user in the browser. A request can be sent
    // without them, so SignUp checks the fields again.
    html += "<form method=\"post\" action=\"" + std::string(PagePath) +
            "\" accept-charset=\"utf-8\">\n"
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
  // Nothing may load or run except the inline style block. The form may post only to its own
  // origin, and no other page may frame this one.
  response.headers.emplace_back("Content-Security-Policy",
                                "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; "
                                "frame-ancestors 'none'; base-uri 'none'");
  response.headers.emplace_back("X-Content-Type-Options", "nosniff");
  response.headers.emplace_back("Referrer-Policy", "no-referrer");
  // The page may repeat the email and name just typed, so it must not stay in a cache.
  response.headers.emplace_back("Cache-Control", "no-store");
}

// The first field of that name wins when there are several. A missing field reads as an empty one.
std::string Field(const std::vector<std::pair<std::string, std::string>>& fields, std::string_view name) {
  auto it = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.first == name; });
  return it == fields.end() ? std::string() : it->second;
}

Outcome SignUp(Accounts& accounts, const HttpRequest& request) {
  Outcome o;
  o.title = "Create your Cadro account";
  auto type = request.Header("content-type").value_or("");
  // Compares only the start, so a parameter such as "; charset=utf-8" may follow the type. Another
  // type is treated like a malformed body.
  auto fields = type.rfind("application/x-www-form-urlencoded", 0) == 0 ? ParseFormBody(request.body)
                                                                         : std::nullopt;
  if (!fields) {
    o.status = 400;
    o.message = "The form did not arrive as it should. Please fill it in again.";
    return o;
  }
  o.form = {Field(*fields, "email"), Field(*fields, "name")};
  const std::string password = Field(*fields, "password");
  using Status = Accounts::CreateStatus;
  // Created means here that the fields are acceptable; no account exists yet.
  Status status = Accounts::CheckNewAccount(o.form.email, o.form.name, password);
  // Compared only once the fields pass, so a bad email, name or password is reported before a
  // mismatch.
  if (status == Status::Created && password != Field(*fields, "password2")) {
    o.status = 400;
    o.message = "The two passwords are not the same.";
    return o;
  }
  // Create can still refuse, for example when the email is taken, and its status replaces that of
  // the check.
  if (status == Status::Created) status = accounts.Create(o.form.email, o.form.name, password).status;
  switch (status) {
    case Status::Created:
      o.status = 201;
      o.title = "Account created";
      o.message = "Welcome, " + o.form.name + "! Your account for " + o.form.email +
                  " is ready. Log in from the Cadro app with this email and your password.";
      // The account exists now, so the form is not offered again.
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
      o.message = "Enter a name of 1 to 64 characters.";
      break;
    case Status::InvalidPassword:
      o.status = 400;
      o.message = "Choose a password of at least 8 characters.";
      break;
    case Status::Failed:
      o.status = 500;
      o.message = "The account could not be created. Please try again later.";
      break;
  }
  return o;
}

}  // namespace

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so the ampersands it adds are not escaped again: "a<b" becomes
  // "a&lt;b". Both kinds of quote are replaced, so the result also fits inside a quoted attribute.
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

// Keeps order and duplicates: "a=1&b=&c" gives (a, 1), (b, empty) and (c, empty). An empty body
// gives an empty list, not nullopt.
std::optional<std::vector<std::pair<std::string, std::string>>> ParseFormBody(std::string_view body) {
  std::vector<std::pair<std::string, std::string>> fields;
  while (!body.empty()) {
    auto amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    // Skips the gap in "a=1&&b=2" instead of adding a nameless field.
    if (pair.empty()) continue;
    // Splits at the first "=", so a value may contain more of them. Decoding comes after both
    // splits, so an encoded %26 or %3D stays part of its value.
    auto eq = pair.find('=');
    auto name = FormDecode(pair.substr(0, eq));
    auto value = FormDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    // One bad escape refuses the whole body, so SignUp does not work with half a form.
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
  form.handle = [](const HttpRequest&, HttpResponse& response) {
    Outcome o;
    o.title = "Create your Cadro account";
    Answer(response, o);
  };
  routes.push_back(std::move(form));

  HttpRoute submit;
  submit.method = "POST";
  submit.path = std::string(PagePath);
  submit.max_body = 16 * 1024;
  // The handler's copy of the shared pointer keeps the accounts alive as long as the route.
  submit.handle = [accounts, log](const HttpRequest& request, HttpResponse& response) {
    Outcome o = SignUp(*accounts, request);
    // Only a created account is logged, by the client's address and without the email or name.
    if (log && o.status == 201) log("sign-up: a new account from " + request.remote_address);
    Answer(response, o);
  };
  routes.push_back(std::move(submit));
  return routes;
}

}  // namespace cadro::server
