// An image view: shows an image scaled into its bounds by its content mode.
//
//   auto iv = platform::ImageView::create(frame); iv->setImage(image);
//   iv->setContentMode(platform::ContentMode::ScaleAspectFit);
//
// Image views take no touches unless user interaction is turned on. Interface files name images
// of the kit's bundle ("image": "camera_id_front").
// Threading: main thread only.
#pragma once

#include "platform/ui/View.h"

namespace platform {

class ImageView : public View {
 public:
  static std::shared_ptr<ImageView> create(Rect frame = {});
  static std::shared_ptr<ImageView> createWithImage(std::shared_ptr<Image> image);
  std::string className() const override { return "ImageView"; }

  const std::shared_ptr<Image>& image() const { return m_image; }
  void setImage(std::shared_ptr<Image> image) { m_image = std::move(image); }
  const std::shared_ptr<Image>& highlightedImage() const { return m_highlightedImage; }
  void setHighlightedImage(std::shared_ptr<Image> image) { m_highlightedImage = std::move(image); }
  bool isHighlighted() const { return m_highlighted; }
  void setHighlighted(bool highlighted) { m_highlighted = highlighted; }

  std::shared_ptr<Image> snapshotImage() const override;
  Size sizeThatFits(Size size) const override;
  bool setValueForKey(const std::string& key, const Json& value) override;

 protected:
  explicit ImageView(Rect frame);

 private:
  std::shared_ptr<Image> m_image;
  std::shared_ptr<Image> m_highlightedImage;
  bool m_highlighted = false;
};

// A named image of the kit's bundle at the screen's scale (interface files).
std::shared_ptr<Image> kitImageNamed(const std::string& name);

}  // namespace platform
