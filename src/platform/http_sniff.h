// Content-type detection for answers whose handler set no Content-Type.
#pragma once

#include <string_view>

namespace platform {

// The media type of a body judged by its first bytes (at most 512 are
// looked at): the usual web signatures (HTML, XML, PDF, images, audio and
// video, archives), then "text/plain; charset=utf-8" for text (JSON
// included) and "application/octet-stream" for anything binary.
std::string_view DetectContentType(std::string_view data);

}  // namespace platform
