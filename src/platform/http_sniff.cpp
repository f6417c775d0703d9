/*
 * Guesses the media type of a body by running tests in a fixed order over its first bytes and
 * returning at the first match. HTML tags and the XML declaration are tried after leading
 * whitespace, then the fixed prefixes, RIFF forms and MP4 brands at the true start of the data.
 * What matches nothing is split into text and binary by its control bytes. The results are views
 * of string literals, so they stay valid after the body is gone.
 */
#include "platform/http_sniff.h"

#include <cstdint>

namespace platform {
namespace {

constexpr size_t kSniffLen = 512;

constexpr std::string_view kTextUtf8 = "text/plain; charset=utf-8";

bool IsWhitespace(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

// A byte that does not occur in text.
bool IsBinaryByte(unsigned char c) {
  // Tab, line feed, form feed, carriage return and escape (0x1b) pass as text, and so does
  // everything from 0x20 up, including the high bytes of UTF-8.
  return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
}

char Upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

// An HTML tag opening the document: the name (case-insensitive) followed by
// a space or ">".
bool HasHtmlTag(std::string_view data, std::string_view tag) {
  // The extra byte is the terminator: data that ends right after "<B" is no match, and "<BODY>"
  // does not match "<B" because "O" follows.
  if (data.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    // Only the data is folded, so the entries of kHtmlTags must be written in upper case.
    if (Upper(data[i]) != tag[i]) return false;
  }
  const char next = data[tag.size()];
  return next == ' ' || next == '>';
}

bool StartsWith(std::string_view data, std::string_view prefix) { return data.substr(0, prefix.size()) == prefix; }

// "RIFF" <size> <form>
bool IsRiff(std::string_view data, std::string_view form) {
  // Bytes 4 to 7 hold the size and are not checked. A form longer than the data left after byte 8
  // compares unequal.
  return data.size() >= 12 && StartsWith(data, "RIFF") && data.substr(8, form.size()) == form;
}

// An ISO media file whose "ftyp" box names an "mp4" brand.
bool IsMp4(std::string_view data) {
  if (data.size() < 12) return false;
  const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(data[i])); };
  const uint32_t box_size = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  // The whole box must lie within the data passed in, which DetectContentType cuts to kSniffLen.
  // This also keeps the substr calls below in range.
  if (box_size % 4 != 0 || data.size() < box_size) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // A box size of 24 gives the brands at 8, 16 and 20; a size of 8 or less leaves none to test.
  for (size_t st = 8; st < box_size; st += 4) {
    if (st == 12) continue;  // the minor version, not a brand
    // Three bytes are compared, so "mp41" and "mp42" both match.
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

struct Signature {
  std::string_view prefix;
  std::string_view type;
};

// Prefixes with a zero byte need an explicit length. Otherwise the icon entry would become an
// empty prefix, which matches every body.
constexpr Signature kExactSignatures[] = {
    {"%PDF-", "application/pdf"},
    {"%!PS-Adobe-", "application/postscript"},
    {"\xFE\xFF", "text/plain; charset=utf-16be"},
    {"\xFF\xFE", "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF", kTextUtf8},
    {"GIF87a", "image/gif"},
    {"GIF89a", "image/gif"},
    {"\x89PNG\x0D\x0A\x1A\x0A", "image/png"},
    {"\xFF\xD8\xFF", "image/jpeg"},
    {"BM", "image/bmp"},
    {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
    {std::string_view("OggS\x00", 5), "application/ogg"},
    {"ID3", "audio/mpeg"},
    {"\x1A\x45\xDF\xA3", "video/webm"},
    {"PK\x03\x04", "application/zip"},
    {"\x1F\x8B\x08", "application/x-gzip"},
    {std::string_view("Rar!\x1A\x07\x00", 7), "application/x-rar-compressed"},
};

constexpr std::string_view kHtmlTags[] = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
    "<A",             "<STYLE", "<TITLE", "<B",      "<BODY",   "<BR", "<P", "<!--",
};

}  // namespace

std::string_view DetectContentType(std::string_view data) {
  data = data.substr(0, kSniffLen);

  std::string_view markup = data;
  while (!markup.empty() && IsWhitespace(static_cast<unsigned char>(markup.front()))) markup.remove_prefix(1);
  for (std::string_view tag : kHtmlTags) {
    if (HasHtmlTag(markup, tag)) return "text/html; charset=utf-8";
  }
  if (StartsWith(markup, "<?xml")) return "text/xml; charset=utf-8";

  for (const Signature& sig : kExactSignatures) {
    if (StartsWith(data, sig.prefix)) return sig.type;
  }
  if (IsRiff(data, "WEBPVP")) return "image/webp";
  if (IsRiff(data, "WAVE")) return "audio/wave";
  if (IsRiff(data, "AVI ")) return "video/avi";
  if (IsMp4(data)) return "video/mp4";

  // An empty body passes through here as text.
  for (char c : data) {
    if (IsBinaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  return kTextUtf8;
}

}  // namespace platform
