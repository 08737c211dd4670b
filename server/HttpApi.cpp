/*
 * Reads the parsed request for route handlers and fills in JSON answers. Header lookups compare
 * names exactly, so they rely on the stored names being in lower case already.
 */
#include "server/HttpApi.h"

#include <algorithm>
#include <cctype>

namespace cadro::server {
namespace {

std::optional<std::string> Lookup(const std::vector<std::pair<std::string, std::string>>& pairs,
                                  std::string_view name) {
  // The first match wins: for "a=1&a=2" the answer is "1". A name present without a value gives an
  // empty string, not nullopt.
  auto it = std::find_if(pairs.begin(), pairs.end(), [name](const auto& p) { return p.first == name; });
  if (it == pairs.end()) return std::nullopt;
  return it->second;
}

}  // namespace

std::optional<std::string> HttpRequest::Query(std::string_view name) const { return Lookup(query, name); }

std::optional<std::string> HttpRequest::Header(std::string_view lower_case_name) const {
  return Lookup(headers, lower_case_name);
}

std::optional<std::string> HttpRequest::BearerToken() const {
  auto value = Header("authorization");
  if (!value) return std::nullopt;
  constexpr std::string_view Scheme = "bearer ";
  // "Bearer " with nothing after it has exactly the scheme's length and is no token.
  if (value->size() <= Scheme.size()) return std::nullopt;
  for (size_t i = 0; i < Scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>((*value)[i])) != Scheme[i]) return std::nullopt;
  std::string token = value->substr(Scheme.size());
  while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.pop_back();
  if (token.empty()) return std::nullopt;
  return token;
}

bool HttpRequest::HasJsonBody() const {
  auto type = Header("content-type");
  if (!type) return false;
  // Without a ';' find gives npos and the whole value is kept. "Application/JSON; charset=utf-8"
  // is reduced to "application/json".
  std::string media = type->substr(0, type->find(';'));
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.pop_back();
  size_t first = media.find_first_not_of(" \t");
  media.erase(0, first == std::string::npos ? media.size() : first);
  std::transform(media.begin(), media.end(), media.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return media == "application/json";
}

void HttpResponse::Json(int code, const nlohmann::json& value) {
  status = code;
  content_type = "application/json";
  // dump() throws on strings that are not valid UTF-8; the status is already set by then.
  body = value.dump();
}

}  // namespace cadro::server
