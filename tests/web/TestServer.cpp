#include "web/TestServer.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdexcept>

#include "platform/testing/Wait.h"

namespace webtest {

namespace {

void Check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// Subject and issuer are the same certificate here because it signs itself. X509_add_ext stores a
// copy, so the extension made here is freed afterwards.
void AddExtension(X509* cert, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    Check(extension != nullptr, "extension");
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
}

}  // namespace

Certificate MakeCertificate(const std::filesystem::path& folder, const std::string& name) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    Check(key != nullptr, "key");
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    // Shared by all calls, so two certificates made with the same name still differ in their
    // serial number.
    static std::atomic<long> serial{1};
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
    // Offsets are seconds from now: valid from an hour ago until a day ahead, so a small clock
    // difference does no harm.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* subject = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    // The name is copied, so both entries must be in the subject before this.
    X509_set_issuer_name(cert.get(), subject);
    AddExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    // TestServer::Url uses the address, not the host name, so a client that verifies the host
    // needs the IP entry.
    AddExtension(cert.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    // "hash" is computed from the public key, which must already be set.
    AddExtension(cert.get(), NID_subject_key_identifier, "hash");
    // Signing comes last because the signature covers every field above.
    Check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "sign");

    Certificate out{folder / (name + "-cert.pem"), folder / (name + "-key.pem")};
    FILE* file = std::fopen(out.certFile.c_str(), "w");
    Check(file && PEM_write_X509(file, cert.get()), "write certificate");
    std::fclose(file);
    file = std::fopen(out.keyFile.c_str(), "w");
    // No cipher is given, so the key is written unencrypted and loads without a password.
    Check(file && PEM_write_PrivateKey(file, key.get(), nullptr, nullptr, 0, nullptr, nullptr),
          "write key");
    std::fclose(file);
    return out;
}

std::string FileBytes() {
    std::string bytes;
    // Appends "0,1,2,..." in whole numbers, so the result runs slightly over the limit: it ends
    // with "51851," at 300002 bytes.
    for (int i = 0; bytes.size() < 300000; ++i) bytes += std::to_string(i) + ",";
    return bytes;
}

TestServer::TestServer() : server(std::make_unique<httplib::Server>()) { Serve(); }

TestServer::TestServer(const Certificate& certificate)
    : server(std::make_unique<httplib::SSLServer>(certificate.certFile.c_str(),
                                                  certificate.keyFile.c_str())),
      tls(true) {
    // Checked before Serve, so no thread exists yet when this throws.
    if (!server->is_valid()) throw std::runtime_error("test server: bad certificate");
    Serve();
}

TestServer::~TestServer() {
    server->stop();
    // The handlers use this object's members, so the thread has to end before they are destroyed.
    thread.join();
}

std::string TestServer::Url(const std::string& path) const {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) + path;
}

void TestServer::Serve() {
    static const std::string file = FileBytes();
    auto& s = *server;
    s.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("X-Test", "yes");
        res.set_content("hello world", "text/plain");
    });
    s.Get("/file", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(file, "application/octet-stream");
    });
    s.Get("/redirect", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("/hello");
    });
    s.Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("file:///etc/hostname");
    });
    s.Get("/error-body", [](const httplib::Request&, httplib::Response& res) {
        res.status = 500;
        res.set_content(R"({"error":"boom"})", "application/json");
    });
    s.Get("/cut", [](const httplib::Request&, httplib::Response& res) {
        // The first call, at offset 0, writes 40000 bytes; the next comes with offset 40000 and
        // returns false, which ends the answer 60000 bytes short.
        res.set_content_provider(100000, "application/octet-stream",
                                 [](size_t offset, size_t, httplib::DataSink& sink) {
                                     if (offset >= 40000) return false;
                                     const std::string part(40000, 'c');
                                     return sink.write(part.data(), part.size());
                                 });
    });
    s.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
        ++slowStarted;
        res.set_chunked_content_provider(
            "application/octet-stream",
            [this](size_t, httplib::DataSink& sink) {
                const std::string part(4096, 's');
                // Paces the endless stream (a slow link) so that a test reads megabytes, not
                // gigabytes; it waits for nothing.
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                if (!sink.write(part.data(), part.size())) {
                    slowEnded = true;
                    return false;
                }
                {
                    // Counting under the lock keeps AwaitSlowChunks from missing a chunk between
                    // its check and its sleep.
                    std::lock_guard guard(slowLock);
                    ++slowChunks;
                }
                slowWrote.notify_all();
                return true;
            },
            [this](bool success) {
                // Also catches a stream that ends without a failed write in the provider above.
                if (!success) slowEnded = true;
            });
    });
    auto echo = [](const httplib::Request& req, httplib::Response& res) {
        res.set_header("X-Method", req.method);
        res.set_header("X-Content-Type", req.get_header_value("Content-Type"));
        res.set_header("X-Content-Length", req.get_header_value("Content-Length"));
        res.set_content(req.body, "application/octet-stream");
    };
    s.Post("/echo", echo);
    s.Put("/echo", echo);
    s.Delete("/echo", echo);

    // Binding before the thread starts means the port is known, and Url works, once the
    // constructor returns.
    port = s.bind_to_any_port("127.0.0.1");
    if (port <= 0) throw std::runtime_error("test server: can't bind");
    thread = std::thread([this] { server->listen_after_bind(); });
    // stop() before the accept loop runs would be lost; the socket already queues clients.
    platform::testing::WaitUntil([&] { return server->is_running(); }, std::chrono::seconds(5),
                                 std::chrono::milliseconds(1));
}

long TestServer::SlowChunks() const {
    std::lock_guard guard(slowLock);
    return slowChunks;
}

// Returns false after 10 seconds without enough chunks, and at once if they are already there. The
// count covers all /slow requests of this server, so to see 3 more after SlowChunks() gave 5, wait
// for 8.
bool TestServer::AwaitSlowChunks(long count) const {
    std::unique_lock guard(slowLock);
    return slowWrote.wait_for(guard, std::chrono::seconds(10), [&] { return slowChunks >= count; });
}

}  // namespace webtest
