// A certificate authority made at test time with the openssl command, and certificates it signs.
#pragma once

#include <string>

#include "testutil.h"

namespace dovranel::testutil {

// A fresh CA in a temporary directory, removed with the object.
class TestCa {
 public:
  TestCa();
  // The CA certificate (PEM), to trust through SSL_CERT_FILE or a verify file.
  std::string ca_file() const;

  struct Issued {
    std::string cert_file;  // the certificate (PEM)
    std::string key_file;   // its private key (PEM)
  };
  // A server certificate for the DNS name `name`, signed by this CA. `label` names its files.
  Issued issue(const std::string& label, const std::string& name) const;

 private:
  TempDir dir_;
};

}  // namespace dovranel::testutil
