/*
 * Checks, by tables, how a URL is reduced to its origin and how a reference is resolved against a
 * base URL; both give empty text for input they refuse.
 */
#include "platform/url.h"

#include <gtest/gtest.h>

namespace {

// A port is dropped only where it is the scheme's default: 80 goes from http but stays on https.
// Port 08876 becomes 8876, and an empty port vanishes with its colon.
TEST(HttpOrigin, OneTextPerOrigin) {
  const struct {
    const char* url;
    const char* origin;
  } cases[] = {
      {"http://Media.Example.ORG/a/b?c", "http://media.example.org"},
      {"HTTP://media.example.org:80/x", "http://media.example.org"},
      {"https://media.example.org:443", "https://media.example.org"},
      {"https://media.example.org:80/x", "https://media.example.org:80"},
      {"http://127.0.0.1:08876/x", "http://127.0.0.1:8876"},
      {"http://127.0.0.1:/x", "http://127.0.0.1"},
      {"http://[::1]:8876/", "http://[::1]:8876"},
      {"http://user@media.example.org/", ""},
      {"ftp://media.example.org/", ""},
      {"/relative/path", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::HttpOrigin(c.url), c.origin) << c.url;
}

// A relative "c" replaces the last segment of /a/b and drops the base's query.
TEST(ResolveReference, LocationsAgainstTheirRequest) {
  const struct {
    const char* base;
    const char* reference;
    const char* resolved;
  } cases[] = {
      {"http://h:1/a/b?q", "c", "http://h:1/a/c"},
      {"http://h:1/a/b", "/x?y", "http://h:1/x?y"},
      {"http://h:1/a/b", "//other/z", "http://other/z"},
      {"http://h:1/a/b", "https://o/p", "https://o/p"},
      {"http://h:1/a/b", "a b", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::ResolveReference(c.base, c.reference), c.resolved) << c.reference;
}

}  // namespace
