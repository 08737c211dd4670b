#include "server/HttpApi.h"

namespace cadro::server {

std::vector<HttpRoute> ApiRoutes(const ApiContext& context) {
  std::vector<HttpRoute> routes;
  (void)context;
  return routes;
}

}  // namespace cadro::server
