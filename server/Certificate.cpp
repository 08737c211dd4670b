/*
 * Supplies the PEM certificate and key for local HTTPS, keeping a pair on disk as long as it is
 * still fit. EnsureCertificate prepares the folder and asks Unfit for a reason to reject the pair;
 * an empty answer means reuse. Otherwise it generates a P-256 key, has MakeCertificate build and
 * self-sign a certificate for it, and stores both through WritePem. OpenSSL objects and open files
 * are held in Owned pointers, so every early return releases them.
 */
#include "server/Certificate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <string>
#include <system_error>

namespace cadro::server {
namespace {

namespace fs = std::filesystem;

constexpr long ValidDays = 3650;  // a development certificate; replaced when under a day is left
constexpr long SecondsPerDay = 24 * 60 * 60;

// One deleter for every handle type used here; the overload is picked by pointer type. unique_ptr
// does not call it for null, so fclose never sees a null FILE.
struct Free {
  void operator()(X509* p) const { X509_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(FILE* p) const { std::fclose(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

// Empty when the pair is fit for reuse, else why not.
std::string Unfit(const CertificateFiles& files) {
  // The "e" in the mode sets close-on-exec, so a child process does not inherit the open key file.
  Owned<FILE> cf(std::fopen(files.cert.c_str(), "re"));
  Owned<FILE> kf(std::fopen(files.key.c_str(), "re"));
  if (!cf || !kf) return "missing";
  Owned<X509> cert(PEM_read_X509(cf.get(), nullptr, nullptr, nullptr));
  Owned<EVP_PKEY> key(PEM_read_PrivateKey(kf.get(), nullptr, nullptr, nullptr));
  if (!cert || !key) return "unreadable";
  if (X509_check_private_key(cert.get(), key.get()) != 1) return "key does not match";
  if (X509_check_host(cert.get(), "localhost", 0, 0, nullptr) != 1 ||
      X509_check_ip_asc(cert.get(), "127.0.0.1", 0) != 1)
    return "wrong names";
  // X509_cmp_time returns 0 when it cannot read the date, so an unreadable expiry counts as
  // expiring too.
  time_t soon = time(nullptr) + SecondsPerDay;
  if (X509_cmp_time(X509_get0_notAfter(cert.get()), &soon) <= 0) return "expiring";
  return {};
}

bool AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is passed as both issuer and subject because it signs itself; the key
  // identifier extensions take their values from it.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  Owned<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

Owned<X509> MakeCertificate(EVP_PKEY* key) {
  Owned<X509> cert(X509_new());
  Owned<BIGNUM> serial(BN_new());
  // Version numbers start at zero, so 2 means X.509 v3, the version that allows extensions.
  if (!cert || !serial || X509_set_version(cert.get(), 2) != 1) return nullptr;
  // A random serial keeps a replaced certificate from colliding with one a client cached.
  if (BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())))
    return nullptr;
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -SecondsPerDay);  // tolerate clock skew
  // The offset is in seconds: 3650 * 86400 = 315,360,000, which fits even a 32-bit long.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), ValidDays * SecondsPerDay);
  // This points into the certificate, so the entries below edit it in place and name must not be
  // freed.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Cadro development"),
                             -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                             0);
  if (X509_set_issuer_name(cert.get(), name) != 1 || X509_set_pubkey(cert.get(), key) != 1) return nullptr;
  // Order matters: "hash" needs the public key set above, and "keyid:always" fails unless the
  // subject key identifier has already been added.
  bool ok = AddExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE") &&
            AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign") &&
            AddExtension(cert.get(), NID_ext_key_usage, "serverAuth") &&
            AddExtension(cert.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1") &&
            AddExtension(cert.get(), NID_subject_key_identifier, "hash") &&
            AddExtension(cert.get(), NID_authority_key_identifier, "keyid:always");
  // Signing comes last because the signature covers all the fields and extensions. X509_sign
  // returns the signature's size, or 0 on failure.
  if (!ok || X509_sign(cert.get(), key, EVP_sha256()) <= 0) return nullptr;
  return cert;
}

// Writes through a temporary file and a rename, so a crash never leaves half a PEM behind.
template <typename Write>
bool WritePem(const fs::path& path, mode_t mode, Write write) {
  fs::path tmp = path;
  tmp += ".tmp";
  // O_TRUNC clears what an interrupted run left under this name, and O_NOFOLLOW refuses a symbolic
  // link there.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return false;
  fchmod(fd, mode);  // the umask or an older file may have left it wider
  Owned<FILE> f(fdopen(fd, "w"));
  // fdopen takes over the descriptor only on success, so on failure fd must be closed by hand.
  if (!f) {
    ::close(fd);
    return false;
  }
  // fflush must come before fsync: it hands stdio's buffer to the kernel, and fsync can only push
  // out what the kernel has.
  bool ok = write(f.get()) == 1 && std::fflush(f.get()) == 0 && fsync(fd) == 0;
  f.reset();
  std::error_code ec;
  if (ok) fs::rename(tmp, path, ec);
  if (!ok || ec) fs::remove(tmp, ec);
  return ok && !ec;
}

}  // namespace

std::optional<CertificateFiles> EnsureCertificate(const fs::path& dataDir, const LogSink& log) {
  fs::path dir = dataDir / "tls";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    Log(log, "cannot create " + dir.string() + ": " + ec.message());
    return std::nullopt;
  }
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  CertificateFiles files{dir / "cert.pem", dir / "key.pem"};

  std::string unfit = Unfit(files);
  if (unfit.empty()) {
    struct stat st{};
    // The mask picks the group and other bits: 0644 & 077 is 044, so the mode is tightened, while
    // 0600 gives 0.
    if (::stat(files.key.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
      ::chmod(files.key.c_str(), 0600);
      Log(log, "key " + files.key.string() + " was readable by others; now 0600");
    }
    Log(log, "certificate " + files.cert.string() + " (reused)");
    return files;
  }
  // A missing pair is the normal first start, so only a real replacement is logged.
  if (unfit != "missing") Log(log, "replacing certificate " + files.cert.string() + ": " + unfit);

  Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
  Owned<X509> cert = key ? MakeCertificate(key.get()) : nullptr;
  if (!cert) {
    Log(log, "cannot make a certificate");
    return std::nullopt;
  }
  // The key first: a certificate never sits beside a key it does not belong to for long, and the
  // next start would replace such a pair anyway.
  bool ok = WritePem(files.key, 0600,
                     [&](FILE* f) { return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr); }) &&
            WritePem(files.cert, 0644, [&](FILE* f) { return PEM_write_X509(f, cert.get()); });
  if (!ok) {
    Log(log, "cannot write the certificate into " + dir.string());
    return std::nullopt;
  }
  Log(log, "certificate " + files.cert.string() + " (new)");
  return files;
}

}  // namespace cadro::server
