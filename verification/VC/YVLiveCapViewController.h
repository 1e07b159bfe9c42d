// The liveness screen: proves that a live person is before the front camera. It takes a silent photo
// of the face once one well-placed face has been seen for thirty frames (or, on the device models the
// service lists, has the user take the hand-held card photo instead); then, while the user holds the
// microphone button, it shows four random characters one after another for 1.5 s each, records video
// with sound and meters the voice; at the end it judges the recording (loud enough in two of four
// windows, a face in six of ten frames), compresses it when the service asks, uploads it, and hands the
// model back through videoBacker after it has dismissed itself.
//
//   auto screen = brivan::YVLiveCapViewController::create();
//   screen->setLiveModel(model);                       // uid, isUpdate
//   screen->setVideoBacker([](std::shared_ptr<brivan::YVLiveModel> m) { /* none: the user gave up */ });
//   presenter->presentViewController_animated_completion(screen, true);
//
// The recording clock is the tick timer of the screen base (0.05 s) on the main run loop, so tests
// on the manual clock drive it by advancing time. The decision waits for the movie file to be
// finished (with a deadline) before it reads it.
// Threading: main thread only, except the per-frame hook (frame queue) and the still-photo
// completion (a platform thread), which hand their work to the main thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/media/AssetExportSession.h"
#include "platform/media/AudioRecorder.h"
#include "platform/media/MovieFileOutput.h"
#include "platform/ui/Button.h"
#include "platform/ui/Label.h"
#include "verification/Models/YVLiveModel.h"
#include "verification/Tools/FaceDetectViewController.h"

namespace brivan {

class BRIVAN_EXPORT YVLiveCapViewController : public FaceDetectViewController,
                                              public platform::AudioRecorderDelegate {
 public:
  using VideoBacker = std::function<void(std::shared_ptr<YVLiveModel>)>;
  using FaceCardBacker = std::function<void(std::shared_ptr<YVFaceCardModel>)>;

  // Decision results.
  static constexpr long kAccepted = 1;
  static constexpr long kTooQuiet = 2;
  static constexpr long kFaceNotSeen = 3;
  // View tags of the character labels (100001 + index) and of the upload overlay.
  static constexpr long kFirstCharacterTag = 100001;
  static constexpr long kUploadHUDTag = 102;

  static std::shared_ptr<YVLiveCapViewController> create();
  ~YVLiveCapViewController() override;
  std::string className() const override { return "YVLiveCapViewController"; }

  // --- Properties.
  const std::shared_ptr<YVLiveModel>& liveModel() const { return m_liveModel; }
  void setLiveModel(std::shared_ptr<YVLiveModel> model) { m_liveModel = std::move(model); }
  const VideoBacker& videoBacker() const { return m_videoBacker; }
  void setVideoBacker(VideoBacker backer) { m_videoBacker = std::move(backer); }
  std::int64_t timerCount() const { return m_timerCount; }
  std::int64_t faceDetectTime() const { return m_faceDetectTime.load(); }
  const std::string& numStr() const { return m_numStr; }
  const std::vector<int>& recordDB() const { return m_recordDB; }
  void setRecordDB(std::vector<int> samples) { m_recordDB = std::move(samples); }
  const std::vector<int>& tmpDB() const { return m_tmpDB; }
  void setTmpDB(std::vector<int> samples) { m_tmpDB = std::move(samples); }
  const std::vector<float>& varArr() const { return m_varArr; }
  void setVarArr(std::vector<float> variances) { m_varArr = std::move(variances); }
  const std::string& audioRecordPath() const { return m_audioRecordPath; }
  const std::string& videoRecordPath() const { return m_videoRecordPath; }
  void setVideoRecordPath(std::string path) { m_videoRecordPath = std::move(path); }
  const std::string& videoCompressionPath() const { return m_videoCompressionPath; }
  const std::shared_ptr<platform::Button>& micButton() const { return m_micButton; }
  const std::shared_ptr<platform::Label>& notiLable() const { return m_notiLable; }

  // --- Life cycle.
  void setPropertyInit() override;
  void viewDidLoad() override;
  void viewWillAppear(bool animated) override;
  void doOnceAfterViewDidAppear() override;
  void didReceiveMemoryWarning() override;
  // This screen starts its camera itself.
  void startCamera() override {}
  void startRuningCapture() override {}
  std::shared_ptr<platform::CaptureSession> createAVCaptureSession() override;
  void setUpCameraLayer() override;

  // --- Recording.
  std::int64_t timerRun(std::int64_t index) override;
  void recordBtnTouchDown();
  void recordBtnTouchUp();
  void beginVideoRecord();
  void stopVideoRecord();
  std::shared_ptr<platform::AudioRecorder> audioRecorder();
  static platform::Json getAudioSetting();
  void stopAudioRecord();
  void deleteOldRecordFileAtPath(const std::string& path);
  // One loudness sample from the recorder's meters: trunc((P + 120) / 160 × 120).
  virtual int takeLoudnessSample();
  static int loudnessSampleForPower(float averagePowerDecibels);

  // --- Face photo.
  void faceDetecting_fromImage_didOutputSampleBuffer(const std::optional<std::vector<platform::FaceFeature>>& faces,
                                                     const platform::CIImage::Ptr& image,
                                                     const std::shared_ptr<platform::SampleBuffer>& sampleBuffer) override;
  virtual void captureImageSilent();
  static platform::Image::Ptr getMiddleSquareFromImage(const platform::Image::Ptr& image);

  // --- Characters and notices.
  void showNumLable(int index);
  void removeNumLables();
  void notiLableCamera(const std::optional<std::string>& text);
  // The characters a pool offers, by code point: those that can be drawn and read aloud on their
  // own. A pool without one (empty, or only controls, spaces or combining marks) gives the
  // built-in pool's, so that the user is never asked to read a blank.
  static std::vector<std::string> characterPool(const std::string& pool);
  // A uniform draw of one character of characterPool(pool): the one at r mod their number.
  static std::string drawCharacter(const std::string& pool, std::uint32_t r);

  // --- Decision and upload.
  void varianceMath();
  // Judges the recording in videoRecordPath: kAccepted, kTooQuiet or kFaceNotSeen.
  virtual long isUpLoad();
  // The ten frames at 25 k / 13 s (none where no frame can be made).
  std::vector<platform::Image::Ptr> getVideoPreViewImage(const std::string& path);
  virtual long totalNumberOfFacesByFaceRecognitionWithImage(const platform::Image::Ptr& image);
  virtual void compressVideo();
  // What the export's completion does with its status (on the main thread).
  void exportDidFinishWithStatus(platform::AssetExportSessionStatus status);
  virtual void uploadVideoData(const platform::Data& data);
  void callbackWithModel(std::shared_ptr<YVLiveModel> model);
  void backBtnClick();

  // --- Model callbacks (the base's overlays and notices are not used).
  void loadingBegin_forTag(const std::shared_ptr<YVNetModel>& model, std::int64_t tag) override;
  void loadingFinish_forTag_isSuccess_code(const std::shared_ptr<YVNetModel>& model, std::int64_t tag, bool isSuccess,
                                           const std::optional<std::string>& code) override;

  // --- Recorder delegate.
  void audioRecorderDidFinishRecording_successfully(platform::AudioRecorder& recorder, bool flag) override;

  // Presents the hand-held card screen; its block gets the card model or none.
  virtual void presentFaceCardCapture(FaceCardBacker backer);

  // How long the decision waits for the movie file to be finished.
  static constexpr double kFinishDeadlineSeconds = 5.0;

 protected:
  YVLiveCapViewController() = default;
  // The movie file output told the screen that a recording ended (main thread).
  void videoRecordingDidFinish(std::uint64_t recording, const std::optional<platform::Error>& error);
  void decideRecording();

 private:
  class RecordingDelegate;
  void createLayout();
  void showMicPrompt();
  void deleteTemporaryFiles() const;
  // Tells the model the picture size of the movie at the path, which is about to go up.
  void noteVideoSize(const std::string& path);
  // A debug line with the time since the end of the recording, for the hand-over's phases.
  void logPhase(const char* phase) const;

  std::shared_ptr<YVLiveModel> m_liveModel;
  VideoBacker m_videoBacker;
  bool m_left = false;
  std::int64_t m_timerCount = -20;
  std::atomic<std::int64_t> m_faceDetectTime{-30};
  std::atomic<bool> m_photoInFlight{false};
  std::string m_numStr;
  std::vector<int> m_recordDB;
  std::vector<int> m_tmpDB;
  std::vector<float> m_varArr;
  std::string m_audioRecordPath;
  std::string m_videoRecordPath;
  std::string m_videoCompressionPath;
  std::shared_ptr<platform::AudioRecorder> m_audioRecorder;
  std::shared_ptr<platform::MovieFileOutput> m_movieFileOutput;
  std::shared_ptr<RecordingDelegate> m_recordingDelegate;
  std::uint64_t m_recordingCount = 0;
  // The recording whose end the decision waits for (0: none).
  std::uint64_t m_decisionPending = 0;
  std::uint64_t m_finishedRecording = 0;
  std::shared_ptr<platform::Timer> m_finishDeadline;
  std::chrono::steady_clock::time_point m_recordingEnd{};
  std::shared_ptr<platform::AssetExportSession> m_exportSession;
  std::shared_ptr<platform::Button> m_micButton;
  std::shared_ptr<platform::Button> m_cancelButton;
  std::shared_ptr<platform::Label> m_notiLable;
  std::shared_ptr<platform::View> m_panel;
};

}  // namespace brivan
