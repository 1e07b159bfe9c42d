// The darkened layer over the card picker's preview: black at half opacity everywhere but a clear
// card-shaped window (the frame of idCardImageView), with a prompt for the side of the card to put
// in it. The prompt is turned a quarter turn, to read along a card held in landscape.
//
//   mask->setType(3);   // portrait side: "请将人像面放到框内" and "camera_id_front"
//
// The mask never takes touches, so pinches reach the preview under it.
// Threading: main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kit/BrivanKitExport.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Label.h"
#include "platform/ui/View.h"

namespace brivan {

class BRIVAN_EXPORT BVKCameraMaskView : public platform::View {
 public:
  static std::shared_ptr<BVKCameraMaskView> create(platform::Rect frame = {});
  std::string className() const override { return "BVKCameraMaskView"; }

  std::shared_ptr<platform::Label> stateLabel() const { return m_stateLabel.lock(); }
  std::shared_ptr<platform::ImageView> idCardImageView() const { return m_idCardImageView.lock(); }

  // 3: portrait side; 1: no mask (hidden); any other: national-emblem side. Not stored.
  void setType(std::uint64_t type);

  void awakeFromNib() override;
  void drawRect(platform::BitmapContext& context, platform::Rect rect) override;
  bool setOutlet(const std::string& name, const std::shared_ptr<platform::View>& view) override;

 protected:
  explicit BVKCameraMaskView(platform::Rect frame) : View(frame) {}

 private:
  std::weak_ptr<platform::Label> m_stateLabel;
  std::weak_ptr<platform::ImageView> m_idCardImageView;
};

}  // namespace brivan
