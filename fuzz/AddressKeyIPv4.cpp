// AddressKey lives with the HTTP server, which clang 14 does not build. The API fuzzer sends from
// IPv4 addresses only, which AddressKey returns as they are.

#include <string>
#include <string_view>

namespace cadro::server {

std::string AddressKey(std::string_view address) { return std::string(address); }

}  // namespace cadro::server
