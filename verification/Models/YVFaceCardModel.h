// The hand-held card result of a binding: the confirmed photo, the portrait cut from it and the ids
// the service gave them. The hand-held card screen fills it and uploads both images with it:
//
//   model->uploadImageWithTag_withModelDelegate(1, screen);      // "full": the whole photo, "FM"
//   model->uploadHeadImageWithTag_withModelDelegate(2, screen);  // "face": the portrait crop, "IFC"
//
// Both go as UPLOAD_IMG_V3, or UPDATE_IMG_V3 for a binding being updated; an answer without a
// non-empty "imgId" in an object body fails the call.
// Threading: main thread only.
#pragma once

#include "platform/graphics/Image.h"
#include "verification/Models/YVSDKModel.h"

namespace brivan {

class BRIVAN_EXPORT YVFaceCardModel : public YVSDKModel {
 public:
  static std::shared_ptr<YVFaceCardModel> create();
  std::string className() const override { return "YVFaceCardModel"; }

  const std::optional<std::string>& uid() const { return m_uid; }
  void setUid(std::optional<std::string> uid) { m_uid = std::move(uid); }
  bool isUpdate() const { return m_isUpdate; }
  void setIsUpdate(bool isUpdate) { m_isUpdate = isUpdate; }
  const platform::Image::Ptr& img() const { return m_img; }
  void setImg(platform::Image::Ptr image) { m_img = std::move(image); }
  const platform::Image::Ptr& imgFace() const { return m_imgFace; }
  void setImgFace(platform::Image::Ptr image) { m_imgFace = std::move(image); }
  const std::optional<std::string>& imgId() const { return m_imgId; }
  void setImgId(std::optional<std::string> imgId) { m_imgId = std::move(imgId); }
  const std::optional<std::string>& imgFaceId() const { return m_imgFaceId; }
  void setImgFaceId(std::optional<std::string> imgFaceId) { m_imgFaceId = std::move(imgFaceId); }

  // --- Uploads (JPEG of quality 1.0 in Base64). Without an image the call is refused locally
  // with "MSG-0001", reported like an answer.
  void uploadImageWithTag_withModelDelegate(std::int64_t tag, std::weak_ptr<YVModelDelegate> delegate);
  void uploadHeadImageWithTag_withModelDelegate(std::int64_t tag, std::weak_ptr<YVModelDelegate> delegate);
  bool fillValues_forTag_forParams(const Json& answer, std::int64_t tag, const Json& params) override;

 protected:
  YVFaceCardModel() = default;

 private:
  void upload(const char* types, const char* bodyType, const platform::Image::Ptr& image, std::int64_t tag,
              std::weak_ptr<YVModelDelegate> delegate);
  std::optional<std::string> m_uid;
  bool m_isUpdate = false;
  platform::Image::Ptr m_img;
  platform::Image::Ptr m_imgFace;
  std::optional<std::string> m_imgId;
  std::optional<std::string> m_imgFaceId;
};

}  // namespace brivan
