// The account server's login reply: any body reads as nothing or as a reply whose user id fits.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "account/CadroAccount.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto reply = cadro::CadroAccount::ParseReply(body);
  if (reply && reply->user && reply->user->id < -1) std::abort();
  (void)cadro::CadroAccount::FailureMessage(false, reply, "eu.example", true);
  return 0;
}
