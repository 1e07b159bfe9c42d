// Rendering of a view tree (a window or any view) to an image or a PNG file, with cairo and pango:
// backgrounds, corner radii, borders, clipping, transforms, alpha, labels, images, custom
// drawing, stand-alone layers and what views contribute as snapshots. Animations in flight are
// drawn where they are now on the run loop's clock.
//
//   auto status = platform::renderViewToPNG(window, "/tmp/screen.png");
//
// Threading: main thread only.
#pragma once

#include <filesystem>
#include <memory>

#include "platform/core/Error.h"
#include "platform/ui/Forward.h"

namespace platform {

// The view's bounds at `scale` pixels per point (0: the main screen's scale). Null for an empty view.
std::shared_ptr<Image> renderView(const std::shared_ptr<View>& view, double scale = 0);
Status renderViewToPNG(const std::shared_ptr<View>& view, const std::filesystem::path& path, double scale = 0);

}  // namespace platform
