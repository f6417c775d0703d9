/*
 * Decodes, escapes, resolves and classifies URL text with Boost.URL. Functions that return a
 * Result report malformed input as an Error, while HttpOrigin and ResolveReference answer it with
 * an empty string. ParseQuery decodes its parts through PathUnescape; the other functions work
 * independently, and none keeps state between calls.
 */
#include "platform/url.h"

#include <boost/url/decode_view.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/grammar/ci_string.hpp>
#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <boost/url/scheme.hpp>
#include <boost/url/url.hpp>

#include <cctype>

namespace platform {

Result<std::string> PathUnescape(std::string_view escaped) {
  auto checked = boost::urls::make_pct_string_view(escaped);
  if (!checked) return {std::string(), Error::New("invalid URL escape in \"" + std::string(escaped) + "\"")};
  boost::urls::decode_view decoded = **checked;
  return {std::string(decoded.begin(), decoded.end()), {}};
}

Result<std::multimap<std::string, std::string>> ParseQuery(std::string_view raw_query) {
  std::multimap<std::string, std::string> values;
  auto unescape = [](std::string_view part) {
    std::string plus_as_space(part);
    for (char& c : plus_as_space) {
      // Replaced before decoding, so an escaped plus survives: "a+b%2Bc" becomes "a b+c".
      if (c == '+') c = ' ';
    }
    return PathUnescape(plus_as_space);
  };
  while (!raw_query.empty()) {
    const size_t amp = raw_query.find('&');
    std::string_view pair = raw_query.substr(0, amp);
    // After a trailing "&" the rest is an empty view, which ends the loop.
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    // Tested on the raw text, so an escaped semicolon (%3B) is accepted.
    if (pair.find(';') != std::string_view::npos) return {{}, Error::New("invalid semicolon separator in query")};
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    auto key = unescape(pair.substr(0, eq));
    if (key.err) return {{}, key.err};
    // Without "=" the whole pair is the key and the value is empty, so "a" and "a=" give the same
    // entry.
    auto value = unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (value.err) return {{}, value.err};
    values.emplace(std::move(key.value), std::move(value.value));
  }
  return {std::move(values), {}};
}

std::string PathEscape(std::string_view path) {
  // "%" is not in this set, so text that is already escaped gets escaped again: "%20" becomes
  // "%2520".
  static constexpr auto kPathChars = boost::urls::pchars + '/';
  return boost::urls::encode(path, kPathChars);
}

std::string HttpOrigin(std::string_view url) {
  // The absolute-URI grammar has no fragment, so a URL with a "#" part yields an empty origin.
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed || parsed->has_userinfo()) return "";
  const auto scheme = parsed->scheme_id();
  if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) return "";
  std::string origin = std::string(parsed->scheme()) + "://" + std::string(parsed->encoded_host());
  // An empty port is the default one.
  if (!parsed->port().empty() && parsed->port_number() != boost::urls::default_port(scheme)) {
    // Written from the number, so ports 08080 and 8080 give the same text.
    origin += ":" + std::to_string(parsed->port_number());
  }
  for (char& c : origin) c = char(std::tolower(static_cast<unsigned char>(c)));
  return origin;
}

std::string ResolveReference(std::string_view base, std::string_view reference) {
  const auto parsedBase = boost::urls::parse_uri(base);
  const auto parsedReference = boost::urls::parse_uri_reference(reference);
  if (!parsedBase || !parsedReference) return "";
  boost::urls::url resolved;
  if (!boost::urls::resolve(*parsedBase, *parsedReference, resolved)) return "";
  return std::string(resolved.buffer());
}

bool IsLoopbackHost(std::string_view host) {
  if (boost::urls::grammar::ci_is_equal(host, std::string_view("localhost"))) return true;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // The top byte of the 32-bit value is the first octet, so the shift by 24 accepts the whole 127
  // block.
  if (auto v4 = boost::urls::parse_ipv4_address(host)) return (v4->to_uint() >> 24) == 127;
  auto v6 = boost::urls::parse_ipv6_address(host);
  if (!v6) return false;
  // An IPv4-mapped address keeps its IPv4 part in bytes 12 to 15, so byte 12 is the first octet.
  return v6->is_loopback() || (v6->is_v4_mapped() && v6->to_bytes()[12] == 127);
}

Result<std::string> RequestTarget(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return {{}, Error::New("invalid URL \"" + std::string(url) + "\"")};
  std::string target(parsed->encoded_path());
  if (target.empty()) target = "/";
  // A bare "?" counts as a query, so path "/a" with an empty query gives "/a?".
  if (parsed->has_query()) target += "?" + std::string(parsed->encoded_query());
  return {target, {}};
}

}  // namespace platform
