// The private CA and the server certificate that devcloud generates once and keeps in its data directory.
#pragma once

#include <string>

namespace devcloud {

// Where the PEM files live.
struct CertificateFiles {
  std::string caCertificate;      // "ca.pem": what clients trust
  std::string serverCertificate;  // "server.pem"
  std::string serverKey;          // "server-key.pem", mode 0600
};

// Makes sure a CA ("ca.pem", "ca-key.pem") and a server certificate for 127.0.0.1 and localhost exist in
// the directory, reusing valid ones; throws std::runtime_error on failure.
CertificateFiles ensureCertificates(const std::string& directory);

}  // namespace devcloud
