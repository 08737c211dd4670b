#pragma once

// The sign-up page: a plain HTML form (no script, no cookies) that creates an account.
//
//   GET  /trails/user_register.html   the form: email, name, password twice
//   POST /trails/user_register.html   application/x-www-form-urlencoded fields "email", "name",
//                                     "password", "password2" and the page's "form_token"; answers
//                                     a page that says what happened: 201 created, 400 with the
//                                     form again and what to mend (an expired token too), 403 from
//                                     a foreign Origin, 409 when the email has an account, 429
//                                     past the sign-ups of one address (Retry-After), 503 busy,
//                                     500 on a failure
// Everything echoed into the page is HTML-escaped; the page forbids scripts, frames and forms
// that post elsewhere (Content-Security-Policy).

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/HttpApi.h"

namespace cadro::server {

class Accounts;

// Text safe between HTML tags and inside a quoted attribute.
std::string HtmlEscape(std::string_view text);

// The fields of a form body in order; nullopt for a malformed percent escape.
std::optional<std::vector<std::pair<std::string, std::string>>> ParseFormBody(std::string_view body);

std::vector<HttpRoute> SignUpRoutes(std::shared_ptr<Accounts> accounts, const ApiContext& context);

}  // namespace cadro::server
