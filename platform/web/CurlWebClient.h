#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/web/WebClient.h"

namespace platform {

// The desktop web client: libcurl's multi interface on one network thread, woken for new
// requests and aborts. TLS peers are always verified.
class CurlWebClient final : public WebClient {
public:
    struct Options {
        // A CA certificate (PEM) trusted besides the system store, e.g. the bundled server's.
        std::filesystem::path extraCaFile{};
        // libcurl CONNECT_TO entries, "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT", separated
        // by commas: "localhost:443:127.0.0.1:8443" reaches https://localhost/ on 8443.
        std::string connectTo{};
        // The system store to add extraCaFile to; empty: libcurl's built-in bundle.
        std::filesystem::path systemCaFile{};
    };
    // From CADRO_CA_FILE and CADRO_CONNECT_TO.
    static Options OptionsFromEnvironment();

    explicit CurlWebClient(Options options = OptionsFromEnvironment());
    // Stops the network thread; requests still running end with a connection error.
    ~CurlWebClient() override;

    void Poll() override;

    // Why setting up the extra CA bundle failed, if it did.
    const std::string& SetupError() const;

protected:
    void Start(WebRequest& request) override;
    void Abort(WebRequest& request) override;
    void Forget(WebRequest& request) override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

}  // namespace platform
