/*
 * Starts origin.py as a child process, learns its port from what it prints and talks to it through
 * paths below /__origin/. The constructor returns once a port is known, so every later call can
 * rely on port_. Requests and Reset both go through control and PlainGet, which throw unless the
 * answer is a 200. GenBytes needs no server: it computes the generated content locally, for
 * comparison with what was received.
 */
#include "origin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "testutil.h"

namespace testsupport {
namespace {

std::string FindOnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // An empty PATH element means the current directory, as it does in a shell.
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  throw std::runtime_error(program + " not found on PATH");
}

// The port the origin printed, or 0 while it has printed none.
int PrintedPort(const std::string& output) {
  std::stringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    // Lines holding anything but digits are passed over, so warnings or a traceback in the same
    // output are not taken for the port.
    if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) return std::stoi(line);
  }
  return 0;
}

// A GET over a fresh HTTP/1.0 connection, read to its end; the body of a 200
// answer. Written on plain sockets so the origin's control channel does not
// depend on the HTTP code under test.
std::string PlainGet(int port, const std::string& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string response;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    // With HTTP/1.0 the server closes the connection after its answer, so the read loop can take
    // the end of the stream as the end of the body.
    const std::string request = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buf[65536];
      ssize_t n;
      while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) response.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  const auto body = response.find("\r\n\r\n");
  // The 12 characters compared cover the version and the status code. A failed connect or send
  // leaves the response empty and ends here as well.
  if (response.compare(0, 12, "HTTP/1.1 200") != 0 || body == std::string::npos) {
    throw std::runtime_error("origin control " + target + " failed: " + response.substr(0, 200));
  }
  return response.substr(body + 4);
}

}  // namespace

std::string OriginRequest::Header(const std::string& name) const {
  for (const auto& [key, values] : headers) {
    // The map's keys are ordered with regard to case, so a lookup by key would miss "content-type"
    // when asked for "Content-Type"; hence the walk over all entries.
    if (::strcasecmp(key.c_str(), name.c_str()) == 0 && !values.empty()) return values.front();
  }
  return "";
}

Origin::Origin(const std::string& root, const std::string& tls_pem) : tls_(!tls_pem.empty()) {
  const std::string script = SourceDir() + "/tests/support/origin.py";
  if (SourceDir().empty() || !std::filesystem::exists(script)) {
    throw std::runtime_error("origin.py not found (is VESK_SOURCE_DIR set?)");
  }
  // "-u" turns off Python's output buffering; otherwise the port could sit in a buffer while the
  // constructor waits for it in a file.
  std::vector<std::string> argv{FindOnPath("python3"), "-u", script};
  if (!root.empty()) {
    argv.push_back("--dir");
    argv.push_back(root);
  }
  if (tls_) {
    argv.push_back("--tls");
    argv.push_back(tls_pem);
  }
  process_ = std::make_unique<ChildProcess>(argv);
  // Each poll stores its result in port_. A child that has ended stops the wait early, so a script
  // error is reported with its output and not after the full time-out.
  WaitUntil([&] { return (port_ = PrintedPort(process_->Output())) != 0 || !process_->Running(); });
  if (port_ == 0) throw std::runtime_error("origin did not start: " + process_->Output());
}

Origin::~Origin() = default;  // the child process is killed with its object

std::string Origin::Url() const { return (tls_ ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(port_); }

std::string Origin::control(const std::string& name) const { return PlainGet(port_, "/__origin/" + name); }

std::vector<OriginRequest> Origin::Requests() const {
  std::vector<OriginRequest> out;
  for (const auto& item : nlohmann::json::parse(control("requests"))) {
    OriginRequest r;
    r.method = item.at("method").get<std::string>();
    // at() throws on a missing key, so a change in the JSON format shows up as an error and not as
    // empty fields.
    r.target = item.at("target").get<std::string>();
    r.headers = item.at("headers").get<std::map<std::string, std::vector<std::string>>>();
    r.body_length = item.at("bodyLength").get<int64_t>();
    r.client_port = item.at("clientPort").get<int>();
    out.push_back(std::move(r));
  }
  return out;
}

// The answer's text is dropped, but a failed reset still throws.
void Origin::Reset() { control("reset"); }

std::string Origin::GenBytes(int64_t offset, int64_t length) {
  // Must match gen_bytes in origin.py.
  constexpr int64_t kPeriod = 65521;
  std::string out(static_cast<size_t>(length), '\0');
  for (int64_t j = 0; j < length; ++j) {
    // Each byte depends on its absolute position alone, so any range can be computed without the
    // bytes before it.
    const int64_t i = offset + j;
    const uint32_t k = static_cast<uint32_t>(i % kPeriod);
    const uint32_t table = (k * 2654435761u) >> 24;
    // The block number is mixed in so that neighbouring periods differ: position 1 gives 0x9E and
    // position 65522, one period later, gives 0x9E ^ 1 = 0x9F. Data shifted by a whole period is
    // therefore noticed. The pattern repeats after 65521 * 256 = 16773376 bytes.
    out[static_cast<size_t>(j)] = static_cast<char>(table ^ static_cast<uint32_t>((i / kPeriod) & 0xFF));
  }
  return out;
}

}  // namespace testsupport
