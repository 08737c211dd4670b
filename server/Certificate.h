#pragma once

// The HTTPS server's own certificate: one self-signed certificate that is also its own CA
// (CA:TRUE, keyCertSign), valid for "localhost" and 127.0.0.1, so a client can trust exactly this
// file as an extra CA (the app's CADRO_CA_FILE) and still verify host names. Made on first start
// under dataDir/tls/ and reused while it is whole, matches its key, names both hosts and has more
// than a day left; anything else is replaced.

#include <filesystem>
#include <optional>

#include "server/ServerLog.h"

namespace cadro::server {

struct CertificateFiles {
  std::filesystem::path cert;  // PEM certificate, world-readable
  std::filesystem::path key;   // PEM private key, mode 0600
};

// nullopt (logged) when the folder or the files cannot be written.
std::optional<CertificateFiles> EnsureCertificate(const std::filesystem::path& dataDir, const LogSink& log);

}  // namespace cadro::server
