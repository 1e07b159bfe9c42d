// The liveness result of a binding: the face photo and video ids that the registration sends, and the
// hand-held card result when that path was taken. The liveness screen fills it through two commands:
// the silent face photo ("UPLOAD_IMG_V3", type "FM") and the speech video ("UPLOAD_VIDEO_V3"); with
// isUpdate both use their update commands.
//
//   model->uploadImage_withTag_withModelDelegate(photo, 1, screen);
//   model->upLoadVideo_withVcode_db1list_withdb2list_withCutTime_withTag_withModelDelgate(
//       bytes, "光看强军", std::nullopt, samples, 0, 2, screen);
//
// Threading: main thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/foundation/Data.h"
#include "platform/graphics/Image.h"
#include "verification/Models/YVFaceCardModel.h"

namespace brivan {

class BRIVAN_EXPORT YVLiveModel : public YVSDKModel {
 public:
  static std::shared_ptr<YVLiveModel> create();
  std::string className() const override { return "YVLiveModel"; }
  void initProperty() override;
  // The creation hook of the liveness screen's model.
  void setPropertyInit();

  // --- Commands.
  // The face photo: imgSlient := the photo, imgSlientSmall := the photo decoded from the JPEG sent.
  void uploadImage_withTag_withModelDelegate(const platform::Image::Ptr& image, std::int64_t tag,
                                             std::weak_ptr<YVModelDelegate> delegate);
  // The speech video with the characters read and the loudness samples (db1list and the cut time are
  // accepted and not sent).
  void upLoadVideo_withVcode_db1list_withdb2list_withCutTime_withTag_withModelDelgate(
      const platform::Data& video, const std::string& vcode, const std::optional<std::vector<int>>& db1list,
      const std::vector<int>& db2list, double cutTime, std::int64_t tag, std::weak_ptr<YVModelDelegate> delegate);
  bool fillValues_forTag_forParams(const Json& answer, std::int64_t tag, const Json& params) override;

  const std::optional<std::string>& uid() const { return m_uid; }
  void setUid(std::optional<std::string> uid) { m_uid = std::move(uid); }
  bool isUpdate() const { return m_isUpdate; }
  void setIsUpdate(bool isUpdate) { m_isUpdate = isUpdate; }
  bool imgOK() const { return m_imgOK; }
  void setImgOK(bool imgOK) { m_imgOK = imgOK; }
  const std::optional<std::string>& imgId() const { return m_imgId; }
  void setImgId(std::optional<std::string> imgId) { m_imgId = std::move(imgId); }
  const platform::Image::Ptr& imgSlient() const { return m_imgSlient; }
  void setImgSlient(platform::Image::Ptr image) { m_imgSlient = std::move(image); }
  const platform::Image::Ptr& imgSlientSmall() const { return m_imgSlientSmall; }
  void setImgSlientSmall(platform::Image::Ptr image) { m_imgSlientSmall = std::move(image); }
  const std::shared_ptr<YVFaceCardModel>& fcModel() const { return m_fcModel; }
  void setFcModel(std::shared_ptr<YVFaceCardModel> model) { m_fcModel = std::move(model); }
  const std::optional<std::string>& videoId() const { return m_videoId; }
  void setVideoId(std::optional<std::string> videoId) { m_videoId = std::move(videoId); }
  const std::optional<std::string>& lableStr() const { return m_lableStr; }
  void setLableStr(std::optional<std::string> text) { m_lableStr = std::move(text); }
  const Json& recordArr() const { return m_recordArr; }
  void setRecordArr(Json list) { m_recordArr = std::move(list); }
  const std::optional<platform::Data>& videoData() const { return m_videoData; }
  void setVideoData(std::optional<platform::Data> data) { m_videoData = std::move(data); }
  // The picture size of the speech video that goes up next, as a player shows it: what its "width" and
  // "height" tell the service. 352 × 288 (the capture preset's size) until the screen sets it from the
  // file it uploads; the screen records upright, so its movies are 288 × 352.
  platform::Size videoSize() const { return m_videoSize; }
  void setVideoSize(platform::Size size) { m_videoSize = size; }

 protected:
  YVLiveModel() = default;

 private:
  std::optional<std::string> m_uid;
  bool m_isUpdate = false;
  bool m_imgOK = false;
  std::optional<std::string> m_imgId;
  platform::Image::Ptr m_imgSlient;
  platform::Image::Ptr m_imgSlientSmall;
  std::shared_ptr<YVFaceCardModel> m_fcModel;
  std::optional<std::string> m_videoId;
  std::optional<std::string> m_lableStr;
  Json m_recordArr;
  std::optional<platform::Data> m_videoData;
  platform::Size m_videoSize{352, 288};
};

}  // namespace brivan
