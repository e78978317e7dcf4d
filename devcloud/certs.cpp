/*
 * Keeps a local certificate authority and a server certificate signed by it as PEM files, and
 * creates whatever is absent or no longer usable. The CA comes first, because the server
 * certificate is checked against it and, if need be, signed with its key. New certificates are
 * built and signed in memory, then encoded and written. OpenSSL objects sit in owning pointers, so
 * the exceptions that report failures release them too.
 */
#include "certs.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

#include "crypto.h"
#include "files.h"

namespace devcloud {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;
using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

constexpr long kCaDays = 3650;
constexpr long kServerDays = 825;
// A server certificate closer than this to its end is replaced at start.
constexpr long kRenewSeconds = 30L * 24 * 3600;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("certificates: " + what); }

Key newKey() {
  Key key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  if (!key) fail("cannot generate a key");
  return key;
}

std::string readFile(const std::string& path) {
  auto text = readWholeFile(path);
  if (!text) fail("cannot read " + path);
  return *text;
}

Key loadKey(const std::string& path) {
  const std::string pem = readFile(path);
  // The BIO reads straight from pem without copying it, so pem must outlive it; declaring pem
  // first ensures that.
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  Key key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr, &EVP_PKEY_free);
  if (!key) fail("cannot read the key " + path);
  return key;
}

Certificate loadCertificate(const std::string& path) {
  const std::string pem = readFile(path);
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  Certificate certificate(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr, &X509_free);
  if (!certificate) fail("cannot read the certificate " + path);
  return certificate;
}

std::string pemOfKey(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    fail("cannot encode a key");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  // The memory belongs to the BIO and goes with it, so the text is copied out before returning.
  return std::string(data, static_cast<std::size_t>(size));
}

std::string pemOfCertificate(X509* certificate) {
  Bio bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1) fail("cannot encode a certificate");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// Builds the extension from OpenSSL's configuration syntax. The context gives access to both
// certificates, from which the key identifiers are derived.
void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (!extension) fail("cannot build an extension");
  const int added = X509_add_ext(certificate, extension, -1);
  // X509_add_ext stores a copy, so this one is freed whether or not adding worked, and before
  // fail() can throw.
  X509_EXTENSION_free(extension);
  if (added != 1) fail("cannot add an extension");
}

void setSerial(X509* certificate) {
  std::string bytes = randomBytes(16);
  // For example, 0xF3 becomes 0x73: with the top bit clear, the 16 bytes stay within 127 bits.
  bytes[0] = static_cast<char>(bytes[0] & 0x7f);  // a positive serial
  std::unique_ptr<BIGNUM, decltype(&BN_free)> number(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr),
      &BN_free);
  if (!number || !BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(certificate))) fail("cannot set a serial");
}

// A certificate for subjectKey named commonName, signed by issuerKey (issuer null: self-signed).
Certificate makeCertificate(EVP_PKEY* subjectKey, const char* commonName, long days, X509* issuer,
                            EVP_PKEY* issuerKey) {
  Certificate certificate(X509_new(), &X509_free);
  if (!certificate) fail("out of memory");
  X509* cert = certificate.get();
  // Versions count from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(cert, 2);
  setSerial(cert);
  // Starting an hour back lets a client whose clock runs slightly slow accept a fresh certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), days * 24 * 3600);
  X509_set_pubkey(cert, subjectKey);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("devcloud"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509* signer = issuer ? issuer : cert;
  // Must follow the subject entries: a self-signed certificate copies its own subject here, which
  // would otherwise still be empty.
  X509_set_issuer_name(cert, X509_get_subject_name(signer));
  // "hash" is computed from the certificate's public key, so the key has to be set already.
  addExtension(cert, signer, NID_subject_key_identifier, "hash");
  if (issuer) {
    // Copied from the signer's subject key identifier; "always" makes this fail if the signer has
    // none.
    addExtension(cert, signer, NID_authority_key_identifier, "keyid:always");
    addExtension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert, signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExtension(cert, signer, NID_ext_key_usage, "serverAuth");
    addExtension(cert, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  } else {
    // A path length of 0 lets this CA sign server certificates but no further CAs beneath it.
    addExtension(cert, signer, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
    addExtension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  // The signature covers everything set above, so any later change to the certificate would
  // invalidate it.
  if (X509_sign(cert, issuerKey, EVP_sha256()) == 0) fail("cannot sign a certificate");
  return certificate;
}

// True when the server certificate was issued by this CA and stays valid for a while yet.
bool serverCertificateUsable(const CertificateFiles& files, X509* ca) {
  // A missing file just means a new certificate is issued, whereas one that exists but cannot be
  // parsed throws from the loaders below.
  if (!fileExists(files.serverCertificate) || !fileExists(files.serverKey)) return false;
  Certificate server = loadCertificate(files.serverCertificate);
  loadKey(files.serverKey);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> caKey(X509_get_pubkey(ca), &EVP_PKEY_free);
  // Fails for a certificate left from an earlier CA, whose key differs.
  if (!caKey || X509_verify(server.get(), caKey.get()) != 1) return false;
  time_t soon = time(nullptr) + kRenewSeconds;
  // With 31 days left the certificate is kept, with 29 it is replaced. X509_cmp_time returns 0 on
  // error, which also counts as not usable.
  return X509_cmp_time(X509_get0_notAfter(server.get()), &soon) > 0;
}

}  // namespace

CertificateFiles ensureCertificates(const std::string& directory) {
  const std::string caKeyPath = directory + "/ca-key.pem";
  CertificateFiles files{directory + "/ca.pem", directory + "/server.pem", directory + "/server-key.pem"};

  // Either file alone is useless for issuing, so losing one replaces both, and clients must then
  // trust the new ca.pem.
  if (!fileExists(files.caCertificate) || !fileExists(caKeyPath)) {
    Key caKey = newKey();
    Certificate ca = makeCertificate(caKey.get(), "devcloud local CA", kCaDays, nullptr, caKey.get());
    writeFileAtomically(caKeyPath, pemOfKey(caKey.get()), 0600);
    writeFileAtomically(files.caCertificate, pemOfCertificate(ca.get()), 0600);
    // The old server certificate was signed by the replaced CA; a failed removal is ignored
    // because the signature check rejects it anyway.
    std::remove(files.serverCertificate.c_str());
  }
  Certificate ca = loadCertificate(files.caCertificate);
  if (!serverCertificateUsable(files, ca.get())) {
    // The CA key is read only when something must be signed, so a normal start does not touch it.
    Key caKey = loadKey(caKeyPath);
    Key serverKey = newKey();
    Certificate server = makeCertificate(serverKey.get(), "localhost", kServerDays, ca.get(), caKey.get());
    writeFileAtomically(files.serverKey, pemOfKey(serverKey.get()), 0600);
    writeFileAtomically(files.serverCertificate, pemOfCertificate(server.get()), 0600);
  }
  return files;
}

}  // namespace devcloud
