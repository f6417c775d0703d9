// The scripted origin server (tests/support/origin.py) run as a child process
// on a free loopback port for the lifetime of the object.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "process.h"

namespace testsupport {

// One request as the origin received it.
struct OriginRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::map<std::string, std::vector<std::string>> headers;  // names as sent
  int64_t body_length = 0;
  int client_port = 0;  // the same port on two requests means one reused connection

  // The first value of a header, compared without case; "" when absent.
  std::string Header(const std::string& name) const;
};

class Origin {
 public:
  // Serves the files below `root` (none when empty) besides the generated
  // and fault endpoints; over HTTPS with the certificate and key in the PEM
  // file `tls_pem` when given. Throws when the server does not come up.
  explicit Origin(const std::string& root = "", const std::string& tls_pem = "");
  ~Origin();
  Origin(const Origin&) = delete;
  Origin& operator=(const Origin&) = delete;

  // "http://127.0.0.1:PORT" (or https), without a final "/".
  std::string Url() const;
  int port() const { return port_; }

  // Every request received since the start or the last Reset, in order
  // (plain HTTP only).
  std::vector<OriginRequest> Requests() const;
  void Reset();

  // Bytes [offset, offset + length) of any resource under /gen/<size>/.
  static std::string GenBytes(int64_t offset, int64_t length);

 private:
  std::string control(const std::string& name) const;

  std::unique_ptr<ChildProcess> process_;
  int port_ = 0;
  bool tls_ = false;
};

}  // namespace testsupport
