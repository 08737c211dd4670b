/*
 * Gathers the HTTP routes for accounts, sign-up and music into one list over a single shared
 * account service. Zero hash workers becomes 1, because Accounts reads 0 as "twice HashSlots()".
 */
#include "server/HttpApi.h"

#include <algorithm>

#include "server/Accounts.h"
#include "server/MusicSpace.h"
#include "server/SignUp.h"

namespace cadro::server {

std::vector<HttpRoute> ApiRoutes(const ApiContext& context, const ApiLimits& limits) {
  std::vector<HttpRoute> routes;
  auto append = [&routes](std::vector<HttpRoute> more) {
    for (auto& route : more) routes.push_back(std::move(route));
  };
  // One account service for every route: authenticated routes look their user up here.
  auto accounts = std::make_shared<Accounts>(context.store, Accounts::Clock{},
                                             static_cast<unsigned>(std::max<size_t>(limits.hash_workers, 1)));
  append(AccountRoutes(accounts, context));
  append(SignUpRoutes(accounts, context));
  append(MusicRoutes(
      context,
      [accounts](const std::string& token) -> std::optional<int64_t> {
        // The music routes get a bare user id, or nothing for an unknown or expired token; the
        // lookup also marks the token as used.
        auto user = accounts->UserOfToken(token);
        return user ? std::optional<int64_t>(user->id) : std::nullopt;
      },
      limits.music_total_bytes));
  return routes;
}

}  // namespace cadro::server
