#include "test_ca.h"

#include <fstream>

namespace dovranel::testutil {

TestCa::TestCa() {
  run_command("cd '" + dir_.path().string() +
              "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
              "-keyout ca.key -out ca.crt -days 2 -subj /CN=dovranel-test-ca 2>/dev/null");
}

std::string TestCa::ca_file() const { return (dir_.path() / "ca.crt").string(); }

TestCa::Issued TestCa::issue(const std::string& label, const std::string& name) const {
  std::ofstream(dir_.path() / (label + ".cnf")) << "subjectAltName=DNS:" << name << "\n";
  run_command("cd '" + dir_.path().string() + "' && openssl req -newkey ec -pkeyopt " +
              "ec_paramgen_curve:prime256v1 -nodes -keyout " + label + ".key -out " + label +
              ".csr -subj /CN=" + name + " 2>/dev/null && openssl x509 -req -in " + label +
              ".csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -extfile " + label +
              ".cnf -out " + label + ".crt 2>/dev/null");
  return {(dir_.path() / (label + ".crt")).string(), (dir_.path() / (label + ".key")).string()};
}

}  // namespace dovranel::testutil
