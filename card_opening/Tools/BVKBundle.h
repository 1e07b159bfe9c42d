// The kit's resource bundle: interface files, images, the "DeviceModel" table, the "loading" image
// and the "client" certificate archive are all loaded from it.
// Threading: any thread.
#pragma once

#include <memory>

#include "kit/BrivanKitExport.h"
#include "platform/storage/Bundle.h"

namespace brivan {

BRIVAN_EXPORT std::shared_ptr<platform::Bundle> bvkBundle();

}  // namespace brivan
