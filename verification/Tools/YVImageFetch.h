// Fetches a picture by its address and waits for it: for the screens' background operation queues,
// which show member and card images as they arrive. TLS is checked as for every other request.
// Threading: any thread but the main one (the answer arrives on a queue of its own).
#pragma once

#include <optional>
#include <string>

#include "platform/graphics/Image.h"

namespace brivan {

// None when the address is absent or no URL, the download fails or times out, the status is not
// 2xx, or the bytes are no image.
platform::Image::Ptr yvFetchImageSynchronously(const std::optional<std::string>& address, double timeoutSeconds = 20);

}  // namespace brivan
