// Percent-encoding of URL paths, origins and references, and host names of
// this machine.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform {

// Decodes "%XX" escapes ("+" stays as it is); a malformed escape is an error.
Result<std::string> PathUnescape(std::string_view escaped);

// The values of a query ("a=1&b=2&a=3"), keys and values unescaped with "+"
// read as a space. A malformed escape or a ";" in the query is an error.
Result<std::multimap<std::string, std::string>> ParseQuery(std::string_view raw_query);

// Escapes what may not stand in a URL path as it is; "/" is kept.
std::string PathEscape(std::string_view path);

// The request target of the absolute URL `url`: its path ("/" when empty)
// and query as written, without fragment. An error when it does not parse.
Result<std::string> RequestTarget(std::string_view url);
// "scheme://host[:port]" of an http or https URL, in lower case and without
// its scheme's default port; empty for anything else (user information
// included), so two URLs of one origin give the same text.
std::string HttpOrigin(std::string_view url);

// `reference` (a Location value) resolved against the absolute URL `base`;
// empty when either does not parse.
std::string ResolveReference(std::string_view base, std::string_view reference);

// Whether `host` (without port; an IPv6 address with or without brackets)
// names this machine's loopback interface: "localhost" in any case, an
// address of 127.0.0.0/8, ::1, or an IPv4-mapped 127.x.y.z.
bool IsLoopbackHost(std::string_view host);

}  // namespace platform
