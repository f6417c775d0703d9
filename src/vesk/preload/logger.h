// The download package's log agent, prefix "PR".
#pragma once

#include <memory>

#include "ybase/ylog/ylogagent.h"
#include "ybase/ylog/ylogbase.h"

namespace vesk::preload {

// Creates the package's agent on `base` with the prefix "PR". Nothing is
// logged before the first call.
void Init(const std::shared_ptr<ybase::ylog::YLogBase>& base);

// The package's agent; the missing agent before Init.
ybase::ylog::YLogAgent logger();

}  // namespace vesk::preload
