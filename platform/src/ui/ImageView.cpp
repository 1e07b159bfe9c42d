/*
 * Holds a normal and a highlighted image and picks the one to show, with user interaction off from
 * construction. The image and the highlight can also be set by key, where image names are looked
 * up in the kit bundle at the main screen's scale.
 */
#include "platform/ui/ImageView.h"

#include "platform/device/Device.h"
#include "platform/graphics/Image.h"
#include "platform/storage/Bundle.h"

namespace platform {

std::shared_ptr<ImageView> ImageView::create(Rect frame) { return std::shared_ptr<ImageView>(new ImageView(frame)); }

std::shared_ptr<ImageView> ImageView::createWithImage(std::shared_ptr<Image> image) {
  // The size is read before the pointer is moved away below. A null image gives a zero-sized
  // frame.
  Size s = image ? image->size() : Size{};
  auto v = create(Rect{{0, 0}, s});
  v->setImage(std::move(image));
  return v;
}

ImageView::ImageView(Rect frame) : View(frame) { setUserInteractionEnabled(false); }

// A highlighted view without a highlighted image falls back to the normal one.
std::shared_ptr<Image> ImageView::snapshotImage() const {
  if (m_highlighted && m_highlightedImage) return m_highlightedImage;
  return m_image;
}

Size ImageView::sizeThatFits(Size size) const { return m_image ? m_image->size() : size; }

std::shared_ptr<Image> kitImageNamed(const std::string& name) {
  return Image::named(name, *Bundle::kit(), device::mainScreenScale());
}

// Returning true marks the key as handled. A known key with a value of the wrong type falls
// through to View.
bool ImageView::setValueForKey(const std::string& key, const Json& value) {
  if (key == "image" && value.is_string()) return setImage(kitImageNamed(value.get<std::string>())), true;
  if (key == "highlighted" && value.is_boolean()) return setHighlighted(value.get<bool>()), true;
  return View::setValueForKey(key, value);
}

}  // namespace platform
