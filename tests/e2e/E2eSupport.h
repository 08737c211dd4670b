#pragma once

// What the end-to-end tests share: the real cadro-server process (HTTPS and communication on free
// loopback ports, with failure injection) over small demo trails, and the real app's environment
// for a run in folders of its own.

#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/testing/SteppedHost.h"
#include "platform/testing/Wait.h"
#include "tests/voice/AppProcess.h"

namespace cadro::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class DemoServer {
public:
    // Starts on a copy, in `folder`, of the demo data made once in CADRO_E2E_DEMO_DATA: small
    // pictures, and a long trail that repeats a short rendered stretch, so that its video lasts
    // a ride's minute yet costs seconds to make. Empty when it started; else why not, with its log.
    std::string Start(const fs::path& folder) {
        data = folder;
        const fs::path made = CADRO_E2E_DEMO_DATA;
        if (!fs::exists(made / "demo-login.txt")) {
            // Made beside it and renamed into place: tests started at once each make their own, and
            // the first to finish is kept.
            const fs::path making = made.string() + "." + std::to_string(::getpid());
            fs::remove_all(making);
            testing::ChildProcess demo(
                CADRO_SERVER_EXE,
                {"demo-data", making.string(), "--short-seconds", "1", "--long-seconds", "120", "--small"},
                {}, folder.parent_path() / "demo.log");
            if (demo.Wait() != 0) return "demo-data failed:\n" + demo.Log();
            std::error_code taken;
            fs::rename(making, made, taken);
            if (taken) fs::remove_all(making);
        }
        fs::copy(made, data, fs::copy_options::recursive);
        process = std::make_unique<testing::ChildProcess>(
            CADRO_SERVER_EXE,
            std::vector<std::string>{"--data", data.string(), "--https-port", "0", "--comm-port", "0", "--udp-port", "0",
                                     "--bind", "127.0.0.1", "--test-faults"},
            std::map<std::string, std::string>{}, folder.parent_path() / "server.log");
        const std::regex https("https: listening on https://localhost:([0-9]+)/");
        const std::regex comm("comm: listening on TCP [0-9.]+:([0-9]+),");
        const bool listening = platform::testing::WaitUntil(
            [&] {
                const std::string log = process->Log();
                std::smatch match;
                if (std::regex_search(log, match, https)) httpsPort = match[1];
                if (std::regex_search(log, match, comm)) commPort = match[1];
                return !httpsPort.empty() && !commPort.empty() && fs::exists(Certificate());
            },
            20s, 10ms);
        return listening ? "" : "the server did not listen:\n" + process->Log();
    }
    ~DemoServer() {
        if (process) {
            process->Terminate();
            process->Wait();
        }
    }

    fs::path Certificate() const { return data / "tls" / "cert.pem"; }
    fs::path LoginFile() const { return data / "demo-login.txt"; }
    fs::path Trails() const { return data / "trails"; }
    std::string Log() const { return process ? process->Log() : ""; }

    // Replaces the failure-injection rule (JSON, "{}" clears it); the answer's status.
    int Faults(const std::string& json) const {
        httplib::SSLClient client("localhost", std::stoi(httpsPort));
        client.set_ca_cert_path(Certificate().string());
        client.enable_server_certificate_verification(true);
        client.set_connection_timeout(10s);
        client.set_read_timeout(10s);
        auto answer = client.Post("/_test/faults", json, "application/json");
        return answer ? answer->status : -1;
    }

    // The environment of an app run against this server, in `folder`'s own data, temporary and
    // config folders, on the simulated sensors.
    std::map<std::string, std::string> AppEnvironment(const fs::path& folder) const {
        return {{"CADRO_DATA_DIR", (folder / "data").string()},
                {"CADRO_TEMP_DIR", (folder / "tmp").string()},
                {"XDG_CONFIG_HOME", (folder / "config").string()},
                {"CADRO_KEYRING", "off"},
                {"QT_QPA_PLATFORM", "offscreen"},
                {"SDL_AUDIODRIVER", "dummy"},
                {"CADRO_BLE", "sim"},
                {"CADRO_CA_FILE", Certificate().string()},
                {"CADRO_CONNECT_TO", "localhost:443:127.0.0.1:" + httpsPort},
                {"CADRO_COMM_PORT", commPort}};
    }

    std::string httpsPort;
    std::string commPort;

private:
    fs::path data;
    std::unique_ptr<testing::ChildProcess> process;
};

// The files directly in `folder` whose names end with `suffix`.
inline std::vector<fs::path> FilesEndingWith(const fs::path& folder, std::string_view suffix) {
    std::vector<fs::path> found;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (it->path().filename().string().ends_with(suffix)) found.push_back(it->path());
    }
    return found;
}

}  // namespace cadro::e2e
