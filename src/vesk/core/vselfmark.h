// The mark on every request the service sends.
#pragma once

#include "platform/http_client.h"

namespace vesk {

// Makes every request of a client with these options carry the header
// ybase::yutil::kSelfMarkHeader with a random value made once per process.
// The control API refuses requests that carry it: a redirect or a target
// host pointing at this machine cannot make the service read its own control
// endpoints on someone's behalf.
void VMarkOwnRequests(platform::ClientOptions& options);

}  // namespace vesk
