/*
 * Builds a fresh P-256 key and a self-signed localhost certificate, returning the key, the
 * certificate object and its PEM text in a TlsMaterial, or nullopt with a message in *error. Each
 * build step is chained through `ok`, so the first failure skips every later step. OpenSslError
 * then adds the oldest queued OpenSSL error to the message. AddExtension turns OpenSSL config
 * strings into certificate extensions.
 */
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include "emulator/internal.h"

namespace emulator::detail {
namespace {

// Only the oldest queued error code is read; with none queued, the message is just `what`.
std::string OpenSslError(const char* what) {
  unsigned long code = ERR_get_error();
  char buf[256] = {0};
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  return std::string(what) + (code != 0 ? std::string(": ") + buf : std::string());
}

bool AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Passing cert as both issuer and subject fits the self-signed case and gives the "hash" key
  // identifier its public key.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  // Position -1 appends, and X509_add_ext keeps its own copy, so ext is freed whether or not
  // adding succeeded.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

}  // namespace

std::optional<TlsMaterial> GenerateCertificate(std::string* error) {
  TlsMaterial m;
  m.key.reset(EVP_EC_gen("P-256"));
  if (!m.key) {
    *error = OpenSslError("generating the key");
    return std::nullopt;
  }
  m.cert.reset(X509_new());
  X509* cert = m.cert.get();
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit means the DER integer needs no leading zero pad byte, so the serial stays
  // at 16 bytes.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  bool ok = bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) != nullptr;
  BN_free(bn);
  // Version value 2 means X.509 v3, which the extensions below require.
  ok = ok && X509_set_version(cert, 2) == 1;
  // Backdated a little so clock skew between processes cannot make it "not yet valid".
  ok = ok && X509_gmtime_adj(X509_getm_notBefore(cert), -3600) != nullptr;
  // 60*60*24*30 = 2,592,000 seconds, which is 30 days from now.
  ok = ok && X509_gmtime_adj(X509_getm_notAfter(cert), 60L * 60 * 24 * 30) != nullptr;
  ok = ok && X509_set_pubkey(cert, m.key.get()) == 1;
  X509_NAME* name = X509_get_subject_name(cert);
  ok = ok &&
       X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                  reinterpret_cast<const unsigned char*>("vyn emulator"), -1, -1,
                                  0) == 1 &&
       X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                  reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                                  0) == 1;
  // Issuer equals subject, making the certificate its own root.
  ok = ok && X509_set_issuer_name(cert, name) == 1;
  // CA:TRUE plus keyCertSign let a client trust this certificate directly as the root that also
  // serves the connection.
  ok = ok && AddExtension(cert, NID_basic_constraints, "critical,CA:TRUE") &&
       AddExtension(cert, NID_key_usage, "critical,digitalSignature,keyCertSign") &&
       AddExtension(cert, NID_ext_key_usage, "serverAuth") &&
       AddExtension(cert, NID_subject_key_identifier, "hash") &&
       AddExtension(cert, NID_subject_alt_name,
                    "IP:127.0.0.1,DNS:localhost,DNS:semantic-layer.localhost");
  ok = ok && X509_sign(cert, m.key.get(), EVP_sha256()) > 0;
  if (!ok) {
    *error = OpenSslError("building the certificate");
    return std::nullopt;
  }
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr || PEM_write_bio_X509(bio, cert) != 1) {
    BIO_free(bio);
    *error = OpenSslError("encoding the certificate");
    return std::nullopt;
  }
  char* data = nullptr;
  // The memory buffer is not NUL-terminated, so it is copied by length before BIO_free releases
  // it.
  long len = BIO_get_mem_data(bio, &data);
  m.cert_pem.assign(data, static_cast<size_t>(len));
  BIO_free(bio);
  return m;
}

}  // namespace emulator::detail
