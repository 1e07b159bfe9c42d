// The personal verification centre: a bound user's member record — name, identity number, mobile
// number, face photo, both card sides and the liveness video, each with its check state — and the
// review sentence. While a part is still being checked (state 0) it reads the record again every
// 5 seconds, six times at most, then shows the parts as passed. A failed part (state 2) can be
// submitted again (a card side through the identity-card capture screen, the video through the
// liveness screen), and name and number corrected when the record allows. Leaving reports once:
// (0, "成功") when a record was read or handed over, else (6, "用户取消了操作").
//
//   brivan::YVResultViewController::popForUid_yesName_isBind_withCallback_withMemberDetail(
//       "u1", false, true, [](std::int32_t code, const std::optional<std::string>& message) {}, record);
//
// Request tags: 0 silent read, 1 read under the busy indicator, 2/3 front/back image update,
// 4 name and number update. A failed read is repeated with the same tag, at the polling pace,
// until a read succeeds or the screen is left.
// Threading: main thread only; the four image downloads run on the screen's operation queue and
// share one cache under a lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/media/MoviePlayerViewController.h"
#include "platform/ui/ActivityIndicatorView.h"
#include "platform/ui/Button.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Label.h"
#include "platform/ui/ProgressHUD.h"
#include "platform/ui/TextField.h"
#include "verification/Models/YVMemberDetailModel.h"
#include "verification/Tools/YVBaseViewController.h"
#include "verification/VC/YVCaptureLauncher.h"

namespace brivan {

class BRIVAN_EXPORT YVResultViewController : public YVBaseViewController,
                                             public platform::TextFieldDelegate,
                                             public YVCaptureLauncher {
 public:
  static std::shared_ptr<YVResultViewController> create();
  ~YVResultViewController() override;
  std::string className() const override { return "YVResultViewController"; }

  static std::shared_ptr<YVResultViewController> popForUid_yesName_isBind_withCallback_withMemberDetail(
      const std::optional<std::string>& uid, bool yesName, bool isBind, YVCallBack callback,
      std::shared_ptr<YVMemberDetail> memberDetail);

  void createMyView() override;
  void doOnceAfterViewDidAppear() override;
  void refresh(bool silent);
  void setFieldValue(const std::shared_ptr<YVMemberDetail>& detail);
  void certifyBtnClick();
  void goCapture_string(bool front, const std::string& notice);
  void faceCertify();
  void playVideo();
  void magnifyImage(const std::shared_ptr<platform::ImageView>& imageView);
  void returnAction();
  void beginANimation();
  void okClick();
  void cancelClick();
  void loadingBegin_forTag(const std::shared_ptr<YVNetModel>& model, std::int64_t tag) override;
  void loadingBack_forTag_isSuccess_code(const std::shared_ptr<YVNetModel>& model, std::int64_t tag, bool isSuccess,
                                         const std::optional<std::string>& code) override;
  std::int64_t timerRun(std::int64_t index) override;
  // The edit panel's fields are one line each: the return key closes the keyboard.
  bool textFieldShouldReturn(platform::TextField& field) override;

  // --- State.
  const std::shared_ptr<YVMemberDetailModel>& memDetailModel() const { return m_memDetailModel; }
  std::int64_t timerCount() const { return m_timerCount; }
  bool isFinish() const { return m_isFinish; }
  bool isNewBind() const { return m_isNewBind; }
  bool yesName() const { return m_yesName; }
  const std::shared_ptr<platform::Button>& certifyBtn() const { return m_certifyBtn; }
  const std::shared_ptr<platform::Button>& editButton() const { return m_editButton; }
  const std::shared_ptr<platform::Button>& doneButton() const { return m_doneButton; }
  const std::shared_ptr<platform::Label>& msgLable() const { return m_msgLable; }
  const std::shared_ptr<platform::Label>& nameLabel() const { return m_nameLabel; }
  const std::shared_ptr<platform::Label>& numberLabel() const { return m_numberLabel; }
  const std::shared_ptr<platform::Label>& mobileLabel() const { return m_mobileLabel; }
  // Status markers: 0 front, 1 back, 2 video.
  const std::shared_ptr<platform::ImageView>& statusMarker(int part) const { return m_markers[part]; }
  const std::shared_ptr<platform::ImageView>& faceImage() const { return m_faceImage; }
  const std::shared_ptr<platform::ImageView>& frontImage() const { return m_frontImage; }
  const std::shared_ptr<platform::ImageView>& backImage() const { return m_backImage; }
  const std::shared_ptr<platform::ImageView>& posterImage() const { return m_posterImage; }
  const std::shared_ptr<platform::View>& detailView() const { return m_detailView; }
  const std::shared_ptr<platform::TextField>& nameField() const { return m_nameField; }
  const std::shared_ptr<platform::TextField>& numberField() const { return m_numberField; }
  const std::shared_ptr<platform::MoviePlayerViewController>& moviePlayerController() const {
    return m_moviePlayerController;
  }
  // How many images the cache holds (keys "1"-"4").
  size_t cachedImageCount();

  static constexpr long kBarTag = 99;

 protected:
  YVResultViewController() = default;
  // The capture screens come from makeCardCapture() and makeLiveCapture() (YVCaptureLauncher),
  // which a subclass of this screen may replace.

 private:
  void createMyView2();
  void finishWithCode(std::int32_t code, const std::string& message);
  void downloadImage(const std::string& key, std::optional<std::string> address,
                     std::shared_ptr<platform::ImageView> target, const std::string& fallback);
  void setMarker(int part, int state);
  void raiseBusyIndicator();
  void rereadLater(bool silent);
  std::weak_ptr<YVResultViewController> weakSelf();

  std::shared_ptr<platform::ProgressHUD> m_hud;
  std::shared_ptr<platform::MoviePlayerViewController> m_moviePlayerController;
  std::int64_t m_timerCount = 0;
  // The next try of a failed read.
  std::shared_ptr<platform::Timer> m_rereadTimer;
  // Downloaded images by key, shared with the downloads under its lock. The downloads hold the
  // cache, never the screen: the screen is released on the main thread.
  struct ImageCache {
    std::mutex lock;
    std::map<std::string, platform::Image::Ptr> images;
  };
  std::shared_ptr<ImageCache> m_imgCache = std::make_shared<ImageCache>();
  bool m_isNewBind = false;
  bool m_yesName = false;
  bool m_isFinish = false;
  YVCallBack m_yvCallBack;
  std::shared_ptr<platform::View> m_idCardView, m_infoView, m_videoCertifyView;
  std::shared_ptr<platform::Label> m_msgLable;
  std::shared_ptr<platform::Button> m_certifyBtn, m_editButton, m_doneButton;
  std::shared_ptr<YVMemberDetailModel> m_memDetailModel;
  std::shared_ptr<platform::View> m_pickerBackView, m_detailView;
  std::shared_ptr<platform::TextField> m_nameField, m_numberField;
  std::shared_ptr<platform::Label> m_nameLabel, m_numberLabel, m_mobileLabel;
  std::shared_ptr<platform::ImageView> m_faceImage, m_frontImage, m_backImage, m_posterImage;
  std::shared_ptr<platform::ImageView> m_markers[3];
  std::shared_ptr<platform::ActivityIndicatorView> m_indicators[3];
};

}  // namespace brivan
