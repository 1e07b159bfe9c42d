// Fetches a picture by its address and waits for it: for the screens' background operation queues,
// which show member and card images as they arrive. TLS is checked as for every other request. The
// photos show a person and an identity card: they travel only over https (plain http only from a
// service on this machine, as for the kit's service address), and they are decoded at most
// kYVMaxImagePixelSize pixels on the long side, whatever size the file announces.
// Threading: any thread but the main one (the answer arrives on a queue of its own).
#pragma once

#include <optional>
#include <string>

#include "platform/graphics/Image.h"

namespace brivan {

inline constexpr int kYVMaxImagePixelSize = 2048;

// An address the screens fetch pictures from: https, or http to a loopback host.
bool yvIsImageAddress(const std::string& address);

// None when the address is absent or not an image address (nothing is sent then), the download fails or times out, the status is not
// 2xx, or the bytes are no image.
platform::Image::Ptr yvFetchImageSynchronously(const std::optional<std::string>& address, double timeoutSeconds = 20);

}  // namespace brivan
