/*
 * Takes a face photo and then a spoken video of the user, and uploads both. Camera frames are
 * counted until one face has stayed in place, and a still is then cropped and uploaded. After
 * that, a 0.05 s timer drives the recording through timerRun(), showing four random characters to
 * read aloud. The finished movie is judged by loudness and visible faces, compressed if
 * configured, and sent through m_liveModel, whose callbacks return here by tag: 1 for the photo, 2
 * for the video. State is kept on the main thread, so work from other queues is posted there.
 * callbackWithModel() ends the screen once.
 */
#include "verification/VC/YVLiveCapViewController.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>

#include "platform/core/RunLoop.h"
#include "platform/device/Device.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Text.h"
#include "platform/graphics/Color.h"
#include "platform/graphics/Font.h"
#include "platform/media/Asset.h"
#include "platform/media/AssetImageGenerator.h"
#include "platform/media/AudioSession.h"
#include "platform/media/CaptureConnection.h"
#include "platform/media/StillImageOutput.h"
#include "platform/storage/FileManager.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/NavigationController.h"
#include "platform/ui/ProgressHUD.h"
#include "platform/vision/CIImage.h"
#include "platform/vision/FaceDetector.h"
#include "verification/Tools/NIMLog.h"
#include "verification/Tools/SYSI.h"
#include "verification/VC/YVFaceCardCapViewController.h"

namespace brivan {

namespace {

constexpr const char* kTag = "YVLiveCapViewController";
constexpr const char* kNoticeReadAloud = " 请按住话筒大声念出屏幕中提示的汉字 ";
constexpr const char* kNoticeLookCenter = " 请注视屏幕中央 ";
constexpr const char* kNoticeTooQuiet = " 您的声音太小了再来一次吧 ";
constexpr const char* kNoticeFaceNotSeen = " 请确保注视屏幕中央再念一次吧 ";
constexpr const char* kNoticeReleasedEarly = " 念完汉字才能松开,再来一次吧 ";

void nimlog(const std::string& text) { NIMLog::logWithMsg_withTarget(text, nullptr); }

// "%f" of the value, as the log lines print it.
std::string fixed6(double value) {
  // snprintf cuts a longer text at 63 characters instead of overrunning the buffer; a value of
  // 66.5 becomes "66.500000".
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%f", value);
  return buffer;
}

// The picture size a player shows for a movie (its frames turned by the video track's transform);
// none when the file has no readable video.
std::optional<platform::Size> pictureSizeOfMovie(const std::string& path) {
  auto asset = platform::Asset::assetWithFile(path);
  if (!asset->isReadable()) return std::nullopt;
  const auto videos = asset->tracksWithMediaType(platform::kMediaTypeVideo);
  if (videos.empty()) return std::nullopt;
  const platform::Size n = videos.front()->naturalSize();
  const platform::AffineTransform t = videos.front()->preferredTransform();
  // Applies the linear part of the transform to the size and drops the signs that a turn brings
  // in. A 352 × 288 track turned by a = 0, b = 1, c = -1, d = 0 gives |-288| × |352|, so 288 ×
  // 352.
  return platform::Size{std::abs(t.a * n.width + t.c * n.height), std::abs(t.b * n.width + t.d * n.height)};
}

}  // namespace

// The movie file output's delegate for one recording. It lives until that recording has finished
// (the output holds its delegate weakly), so that a recording the screen gave up, or one still
// finishing when the screen went away, removes its own file when it completes.
class YVLiveCapViewController::RecordingDelegate final : public platform::FileOutputRecordingDelegate {
 public:
  // The delegate owns itself through m_self, because the screen drops its own reference as soon as
  // it stops the recording. The cycle ends when the finish callback moves m_self out, so a
  // delegate whose finish callback is not called stays alive.
  static std::shared_ptr<RecordingDelegate> create(std::weak_ptr<YVLiveCapViewController> screen, std::uint64_t id) {
    auto delegate = std::shared_ptr<RecordingDelegate>(new RecordingDelegate(std::move(screen), id));
    delegate->m_self = delegate;
    return delegate;
  }
  // Marks a recording whose result is no longer wanted: the finish callback then removes the file
  // instead of reporting to the screen.
  void abandon() { m_abandoned = true; }

  void captureOutput_didStartRecordingToOutputFileAtURL_fromConnections(
      platform::MovieFileOutput&, const std::filesystem::path&,
      const std::vector<std::shared_ptr<platform::CaptureConnection>>&) override {
    platform::RunLoop::main().async([] { nimlog("视频开始录制"); });
  }

  void captureOutput_didFinishRecordingToOutputFileAtURL_fromConnections_error(
      platform::MovieFileOutput&, const std::filesystem::path& file,
      const std::vector<std::shared_ptr<platform::CaptureConnection>>&,
      const std::optional<platform::Error>& error) override {
    // The last word of this recording: let go of ourselves on the main thread, after the screen heard it.
    platform::RunLoop::main().async([self = std::move(m_self), file, error] {
      nimlog(error ? "视频录制结束，有错误:" + error->description : std::string("视频录制完成"));
      auto screen = self->m_screen.lock();
      if (self->m_abandoned || !screen) {
        std::error_code ignored;
        std::filesystem::remove(file, ignored);
        return;
      }
      screen->videoRecordingDidFinish(self->m_id, error);
    });
  }

 private:
  RecordingDelegate(std::weak_ptr<YVLiveCapViewController> screen, std::uint64_t id)
      : m_screen(std::move(screen)), m_id(id) {}
  std::weak_ptr<YVLiveCapViewController> m_screen;
  std::uint64_t m_id;
  std::atomic<bool> m_abandoned{false};
  std::shared_ptr<RecordingDelegate> m_self;
};

// init() runs once a shared_ptr owns the object, so code reached from it may use
// shared_from_this(); called from the constructor, that would throw.
std::shared_ptr<YVLiveCapViewController> YVLiveCapViewController::create() {
  auto vc = std::shared_ptr<YVLiveCapViewController>(new YVLiveCapViewController());
  vc->init();
  return vc;
}

// The delegate is abandoned before the output is stopped, so a movie file that is completed after
// deleteTemporaryFiles() has run is still removed by the finish callback.
YVLiveCapViewController::~YVLiveCapViewController() {
  if (m_exportSession) m_exportSession->cancelExport();
  if (m_recordingDelegate) m_recordingDelegate->abandon();
  if (m_movieFileOutput && m_movieFileOutput->isRecording()) m_movieFileOutput->stopRecording();
  if (m_audioRecorder && m_audioRecorder->isRecording()) m_audioRecorder->stop();
  deleteTemporaryFiles();
}

// --- Life cycle.

void YVLiveCapViewController::setPropertyInit() { FaceDetectViewController::setPropertyInit(); }

void YVLiveCapViewController::viewDidLoad() {
  FaceDetectViewController::viewDidLoad();
  // Counts well-placed face frames: thirty of them bring it from -30 to 0, and reaching 0 takes
  // the photo.
  m_faceDetectTime = -30;
  const auto folder = platform::files::temporaryDirectory();
  if (!folder.ok()) {
    // Without a private folder nothing is recorded: each attempt ends in the recorders' errors.
    platform::log::warning(kTag, "no temporary folder: " + folder.error().description);
    // The three paths stay empty here, which the deleting helpers treat as nothing to delete.
    return;
  }
  m_audioRecordPath = (folder.value() / "yv_audioRecord.caf").string();
  m_videoRecordPath = (folder.value() / "yv_videoRecord.mp4").string();
  m_videoCompressionPath = (folder.value() / "yv_videoCompression.mp4").string();
}

void YVLiveCapViewController::viewWillAppear(bool animated) {
  FaceDetectViewController::viewWillAppear(animated);
  if (auto navigation = navigationController()) navigation->setNavigationBarHidden(true);
  // Playback is enough for the spoken prompts; audioRecorder() switches the category to
  // play-and-record once the meter is needed.
  auto& audio = platform::AudioSession::sharedInstance();
  audio.setCategory(platform::AudioSessionCategoryPlayback);
  audio.setActive(true);
}

void YVLiveCapViewController::didReceiveMemoryWarning() {
  FaceDetectViewController::didReceiveMemoryWarning();
  platform::log::warning(kTag, "Live 内存警告");
}

std::shared_ptr<platform::CaptureSession> YVLiveCapViewController::createAVCaptureSession() {
  auto session = platform::CaptureSession::create();
  session->setSessionPreset(platform::CaptureSessionPreset352x288);
  return session;
}

void YVLiveCapViewController::setUpCameraLayer() {
  FaceDetectViewController::setUpCameraLayer();
  // The panel also marks that the layout has been built; without this check a second call would
  // stack another set of controls over the first.
  if (!m_panel) createLayout();
}

void YVLiveCapViewController::createLayout() {
  // On a 320 × 568 screen the face area is 288 × 304 at (16, 42.6), with dark bands around it. The
  // lowest band runs from 346.6 to 442.6, and the panel, which starts at 400, covers its end
  // because it is added later.
  const auto screen = platform::device::mainScreenBounds();
  const double w = screen.width, h = screen.height;
  auto root = view();
  const auto mask = platform::Color::rgba(0, 0, 0, 0.75);

  auto guide = platform::ImageView::createWithImage(yvImageNamed("icon_face(1)"));
  const platform::Rect face = platform::Rect::make(0.05 * w, 0.075 * h, 0.9 * w, 0.95 * w);
  guide->setFrame(face);
  root->addSubview(guide);
  const platform::Rect masks[] = {
      platform::Rect::make(0, 0, w, face.minY()),
      platform::Rect::make(0, face.minY(), 0.05 * w, face.height()),
      platform::Rect::make(face.maxX(), face.minY(), 0.05 * w, face.height()),
      platform::Rect::make(0, face.maxY(), w, 0.3 * w),
  };
  for (const auto& frame : masks) {
    auto band = platform::View::create(frame);
    band->setBackgroundColor(mask);
    root->addSubview(band);
  }

  // A screen 480 points high gets a higher panel: at 320 × 480 it starts at 352 and is 128 points
  // tall, where the factor 1.25 would leave 80. The max keeps the height from going negative on a
  // screen that is wide for its height.
  const double top = (h == 480 ? 1.1 : 1.25) * w;
  m_panel = platform::View::create(platform::Rect::make(0, top, w, std::max(0.0, h - top)));
  m_panel->setBackgroundColor(platform::Color::black());
  root->addSubview(m_panel);
  const double pw = m_panel->frame().width(), ph = m_panel->frame().height();

  // The button handlers hold the screen weakly, since the screen owns the buttons and a strong
  // reference would keep both alive for good.
  std::weak_ptr<YVLiveCapViewController> weak = std::static_pointer_cast<YVLiveCapViewController>(shared_from_this());
  m_micButton = platform::Button::create(platform::Rect::make((pw - 80) / 2, ph - 80, 70, 70));
  m_micButton->setBackgroundImage_forState(yvImageNamed("icon_mic"), platform::ControlState::Normal);
  m_micButton->setImage_forState(yvImageNamed("icon_mic_colored"), platform::ControlState::Selected);
  // Stays hidden until showMicPrompt(), so that no recording can be started before the photo step
  // is done.
  m_micButton->setHidden(true);
  m_micButton->addTarget_forControlEvents(
      [weak](platform::Control&) {
        if (auto self = weak.lock()) self->recordBtnTouchDown();
      },
      platform::ControlEvent::TouchDown);
  // A release outside the button counts too; otherwise sliding the finger off before letting go
  // would leave the recording running as if it were still held.
  m_micButton->addTarget_forControlEvents(
      [weak](platform::Control&) {
        if (auto self = weak.lock()) self->recordBtnTouchUp();
      },
      static_cast<platform::ControlEvent>(static_cast<std::uint32_t>(platform::ControlEvent::TouchUpInside) |
                                          static_cast<std::uint32_t>(platform::ControlEvent::TouchUpOutside)));
  m_panel->addSubview(m_micButton);

  m_cancelButton = platform::Button::create(platform::Rect::make(10, ph - 50, 60, 40));
  m_cancelButton->setTitle_forState(std::string("取消"), platform::ControlState::Normal);
  m_cancelButton->setTitleColor_forState(platform::Color::whiteColor(), platform::ControlState::Normal);
  m_cancelButton->addTarget_forControlEvents(
      [weak](platform::Control&) {
        if (auto self = weak.lock()) self->backBtnClick();
      },
      platform::ControlEvent::TouchUpInside);
  m_panel->addSubview(m_cancelButton);
}

void YVLiveCapViewController::doOnceAfterViewDidAppear() {
  // Devices named in the configured list take the hand-held card photo first, and the others go
  // straight to the face photo. The match is a substring search, so a listed name also matches a
  // device model that is only a part of it.
  const auto& devices = YVSDKModel::getFacecard_device_type();
  if (devices && devices->find(SYSI::deviceModelDec()) != std::string::npos) {
    std::weak_ptr<YVLiveCapViewController> weak =
        std::static_pointer_cast<YVLiveCapViewController>(shared_from_this());
    presentFaceCardCapture([weak](std::shared_ptr<YVFaceCardModel> card) {
      auto self = weak.lock();
      if (!self) return;
      // Leaving the card screen without a photo leaves this screen as well, and its backer gets
      // none.
      if (!card) return self->callbackWithModel(nullptr);
      self->CaptureViewController::startCamera();
      if (self->m_liveModel) {
        self->m_liveModel->setFcModel(card);
        // With the image marked as done, the frame handler returns early and no face photo is
        // taken; the card flow goes on directly to the microphone.
        self->m_liveModel->setImgOK(true);
      }
      self->showMicPrompt();
      self->CaptureViewController::startRuningCapture();
    });
    return;
  }
  CaptureViewController::startCamera();
  playSpeech("keepsmile.mp3");
  notiLableCamera(std::string(kNoticeLookCenter));
  CaptureViewController::startRuningCapture();
}

void YVLiveCapViewController::presentFaceCardCapture(FaceCardBacker backer) {
  // Without a model the card screen is opened with no uid and as a first submission, not an
  // update.
  YVFaceCardCapViewController::popBy_forUid_isUpdate_withModelBacker(
      std::static_pointer_cast<YVLiveCapViewController>(shared_from_this()),
      m_liveModel ? m_liveModel->uid() : std::nullopt, m_liveModel && m_liveModel->isUpdate(), std::move(backer));
}

void YVLiveCapViewController::showMicPrompt() {
  // Reached after the face photo was uploaded, or directly after the card photo. From here on the
  // user can press the microphone.
  playSpeech("click_mic.mp3");
  if (m_micButton) m_micButton->setHidden(false);
  notiLableCamera(std::string(kNoticeReadAloud));
}

// --- Notices and characters.

void YVLiveCapViewController::notiLableCamera(const std::optional<std::string>& text) {
  // The label is made at the first notice and reused afterwards. A missing text hides it, which a
  // press uses to clear the row where the characters will appear.
  if (!m_notiLable) {
    m_notiLable = platform::Label::create();
    m_notiLable->setFont(platform::Font::systemFont(17));
    m_notiLable->setTextColor(platform::Color::whiteColor());
    m_notiLable->layer()->setBorderWidth(1.5);
    m_notiLable->layer()->setBorderColor(platform::Color::whiteColor());
    view()->addSubview(m_notiLable);
  }
  if (!text) {
    m_notiLable->setHidden(true);
    return;
  }
  const auto screen = platform::device::mainScreenBounds();
  m_notiLable->setHidden(false);
  m_notiLable->setText(*text);
  // The width is measured after the text is set and then used to centre the label; only the height
  // is fixed, at 37.
  m_notiLable->sizeToFit();
  const double width = m_notiLable->frame().width();
  m_notiLable->setFrame(platform::Rect::make((screen.width - width) / 2, 0.75 * screen.height, width, 37));
}

std::vector<std::string> YVLiveCapViewController::characterPool(const std::string& pool) {
  auto characters = platform::text::drawableCharacters(pool);
  // An empty or undrawable configured set falls back to the built-in one, so that drawCharacter()
  // has something to divide by.
  if (characters.empty()) characters = platform::text::drawableCharacters(YVSDKModel::kDefaultAuthCodeHZSet);
  return characters;
}

std::string YVLiveCapViewController::drawCharacter(const std::string& pool, std::uint32_t r) {
  const auto characters = characterPool(pool);
  // The remainder turns any random number into a valid index: with 5 characters, r = 12 picks
  // index 2. Drawing is independent each time, so a character may come up twice.
  return characters[r % characters.size()];
}

void YVLiveCapViewController::showNumLable(int index) {
  static std::random_device device;
  const std::string character = drawCharacter(YVSDKModel::getPreSetAuthCodeHZSet(), static_cast<std::uint32_t>(device()));
  // The characters are collected in the order they are shown, and uploadVideoData() sends this
  // text along with the video.
  m_numStr += character;
  const auto screen = platform::device::mainScreenBounds();
  const double side = 0.13 * screen.width;
  auto label = platform::Label::create(
      platform::Rect::make(0.2 * screen.width + index * 0.145 * screen.width, 0.75 * screen.height, side, side));
  label->setText(character);
  label->setFont(platform::Font::systemFont(30));
  label->setTextColor(platform::Color::whiteColor());
  label->setTextAlignment(platform::TextAlignment::Center);
  label->setBackgroundColor(platform::Color::white(0.667));
  label->layer()->setBorderWidth(1);
  label->layer()->setBorderColor(platform::Color::whiteColor());
  // The tags run from kFirstCharacterTag for index 0 to 3 above it, the range that
  // removeNumLables() looks for. A fifth character would need that range widened.
  label->setTag(kFirstCharacterTag + index);
  nimlog("随机字" + std::to_string(index) + ":" + character);
  std::weak_ptr<platform::View> host = view();
  platform::RunLoop::main().async([host, label] {
    if (auto v = host.lock()) v->addSubview(label);
  });
}

void YVLiveCapViewController::removeNumLables() {
  if (!isViewLoaded()) return;
  const auto subviews = view()->subviews();  // a copy: removing changes the list
  for (const auto& v : subviews)
    if (v->tag() >= kFirstCharacterTag && v->tag() < kFirstCharacterTag + 4) v->removeFromSuperview();
}

// --- Recording.

void YVLiveCapViewController::recordBtnTouchDown() {
  stopSpeech();
  // A press starts afresh: an earlier attempt's decision or export no longer counts.
  m_decisionPending = 0;
  if (m_finishDeadline) m_finishDeadline->invalidate(), m_finishDeadline.reset();
  if (m_exportSession) m_exportSession->cancelExport(), m_exportSession.reset();
  // The count starts at -20 to leave a lead-in: the 20th tick, one second after the press, handles
  // -1 and starts the video. The 140th handles 119 and ends it, so the recording spans 120 ticks,
  // or six seconds.
  m_timerCount = -20;
  removeNumLables();
  notiLableCamera(std::nullopt);
  if (m_micButton) m_micButton->setSelected(true);
  // An early release and the last tick pause the timer instead of deleting it, so a later press
  // resumes the same one.
  if (hasTimer()) {
    playTimer();
  } else {
    startTimer(0.05);
  }
  // Tick n is the moment 0.05 n s after the press: a tick the main thread could not run in time
  // runs as soon as it can, so no count is lost and the characters and the end keep their times.
  timer()->setMissedFires(platform::Timer::MissedFires::CatchUp);
}

void YVLiveCapViewController::recordBtnTouchUp() {
  if (m_micButton) m_micButton->setSelected(false);
  // Once the last tick has run the count is 120, and letting go is then the normal end: the
  // recording goes on to its decision. Any lower count means the button was released too early.
  if (m_timerCount > 119) return;
  pauseTimer();
  stopAudioRecord();
  // No decision is pending during an unfinished attempt, so this also abandons the delegate, which
  // removes the file if the output completes it later.
  stopVideoRecord();
  deleteOldRecordFileAtPath(m_videoRecordPath);
  m_timerCount = -20;
  removeNumLables();
  playSpeech("dontreleasemic.mp3");
  notiLableCamera(std::string(kNoticeReleasedEarly));
}

std::int64_t YVLiveCapViewController::timerRun(std::int64_t index) {
  // The steps below go by the count before this tick, while the sampling at the end goes by the
  // count after it.
  const std::int64_t c = m_timerCount;
  m_timerCount = c + 1;
  switch (c) {
    case -11:
      deleteOldRecordFileAtPath(m_audioRecordPath);
      break;
    case -10:
      deleteOldRecordFileAtPath(m_videoRecordPath);
      deleteOldRecordFileAtPath(m_videoCompressionPath);
      // Clears what the previous attempt gathered, well before the first sample at -1, so that
      // loudness values and characters of two attempts do not mix.
      m_recordDB.clear();
      m_tmpDB.clear();
      m_varArr.clear();
      m_numStr.clear();
      break;
    case -2:
      // The recorder starts one tick ahead of the video, so the meter is already running when the
      // first sample is taken.
      if (auto recorder = audioRecorder()) recorder->record();
      break;
    case -1:
      beginVideoRecord();
      showNumLable(0);
      break;
    case 29:
    case 59:
    case 89:
      // The closing window is evaluated before this tick's own sample is added, which makes four
      // windows of 30 samples: ticks -1 to 28, 29 to 58, 59 to 88 and 89 to 118. The index below
      // becomes 1, 2 and 3.
      varianceMath();
      showNumLable(static_cast<int>((c + 1) / 30));
      break;
    case 119:
      varianceMath();
      pauseTimer();
      if (m_micButton) m_micButton->setSelected(false);
      stopAudioRecord();
      // Must be set before stopVideoRecord(), which abandons the recording when no decision is
      // pending and would have the file deleted before it is judged.
      m_decisionPending = m_recordingCount;
      m_recordingEnd = std::chrono::steady_clock::now();
      stopVideoRecord();
      // Waiting makes sense only for a recording that is still open. If none was started, or it
      // already ended by itself, its finish callback will not come again, so the decision is made
      // at once.
      if (m_decisionPending != 0 && m_finishedRecording != m_decisionPending) {
        // The file is complete only once the output says so; decide then, or at the deadline.
        std::weak_ptr<YVLiveCapViewController> weak =
            std::static_pointer_cast<YVLiveCapViewController>(shared_from_this());
        m_finishDeadline = platform::Timer::scheduled(platform::seconds(kFinishDeadlineSeconds), false, [weak] {
          if (auto self = weak.lock()) {
            platform::log::warning(kTag, "the recording did not finish in time");
            self->decideRecording();
          }
        });
      } else {
        decideRecording();
      }
      break;
    default:
      break;
  }
  // Holds for ticks -1 to 118, which gives 120 samples in m_recordDB; the last tick adds none, as
  // its window has just been closed.
  if (c + 1 >= 0 && c + 1 <= 119) {
    const int sample = takeLoudnessSample();
    m_recordDB.push_back(sample);
    m_tmpDB.push_back(sample);
  }
  return index;
}

int YVLiveCapViewController::loudnessSampleForPower(float averagePowerDecibels) {
  // Maps decibels linearly and cuts the fraction: 0 dB gives 90, -40 dB gives 60, -120 dB gives 0,
  // and values below that turn negative.
  return static_cast<int>((averagePowerDecibels + 120.0f) / 160.0f * 120.0f);
}

int YVLiveCapViewController::takeLoudnessSample() {
  // Without a recorder the sample is computed from -160 dB, which gives -30. varianceMath() leaves
  // out values below 1, so such a window counts as silent.
  float power = -160;
  if (auto recorder = audioRecorder()) {
    recorder->updateMeters();
    power = recorder->averagePowerForChannel(0);
  }
  return loudnessSampleForPower(power);
}

platform::Json YVLiveCapViewController::getAudioSetting() {
  namespace as = platform::audio_settings;
  return platform::Json{{as::kFormatID, as::kFormatLinearPCM},
                        {as::kSampleRate, 8000},
                        {as::kNumberOfChannels, 1},
                        {as::kLinearPCMBitDepth, 8},
                        {as::kLinearPCMIsFloat, true}};
}

std::shared_ptr<platform::AudioRecorder> YVLiveCapViewController::audioRecorder() {
  auto& audio = platform::AudioSession::sharedInstance();
  // Set on every call, not just when the recorder is made, because viewWillAppear() puts the
  // session into a playback category whenever the screen appears.
  audio.setCategory(platform::AudioSessionCategoryPlayAndRecord);
  audio.setActive(true);
  if (!m_audioRecorder) {
    auto made = platform::AudioRecorder::initWithURL_settings_error(std::filesystem::path(m_audioRecordPath),
                                                                    getAudioSetting());
    if (!made.ok()) {
      const std::string line = "创建录音机对象时发生错误，错误信息：" + made.error().description;
      platform::log::warning(kTag, line);
      nimlog(line);
      return nullptr;
    }
    m_audioRecorder = made.value();
    m_audioRecorder->setMeteringEnabled(true);
    m_audioRecorder->setDelegate(std::dynamic_pointer_cast<platform::AudioRecorderDelegate>(shared_from_this()));
  }
  return m_audioRecorder;
}

void YVLiveCapViewController::stopAudioRecord() {
  // This makes a recorder if there is none yet, so callbackWithModel() first checks that one
  // exists and is recording.
  auto recorder = audioRecorder();
  if (!recorder) return;
  if (recorder->isRecording()) recorder->stop();
  // The file serves the meters only; the voice travels as the video's sound.
  recorder->deleteRecording();
}

void YVLiveCapViewController::audioRecorderDidFinishRecording_successfully(platform::AudioRecorder&, bool) {
  nimlog("录音完成");
}

void YVLiveCapViewController::deleteOldRecordFileAtPath(const std::string& path) {
  if (path.empty()) return;
  std::error_code ignored;
  if (std::filesystem::exists(path, ignored)) std::filesystem::remove(path, ignored);
}

void YVLiveCapViewController::logPhase(const char* phase) const {
  // Does nothing unless debug logging is on and a recording has reached its planned end, since the
  // times are measured from that moment.
  if (!platform::log::enabled(platform::log::Level::Debug) || m_recordingEnd == std::chrono::steady_clock::time_point{})
    return;
  const double since = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_recordingEnd).count();
  char line[160];
  std::snprintf(line, sizeof line, "%s: %.3f s after the recording's end", phase, since);
  platform::log::debug(kTag, line);
}

void YVLiveCapViewController::deleteTemporaryFiles() const {
  for (const auto* path : {&m_audioRecordPath, &m_videoRecordPath, &m_videoCompressionPath}) {
    // The error code form does not throw, which matters because the destructor calls this. A
    // missing file is normal, for example when no attempt got as far as compression.
    std::error_code ignored;
    if (!path->empty()) std::filesystem::remove(*path, ignored);
  }
}

void YVLiveCapViewController::beginVideoRecord() {
  if (!m_movieFileOutput) m_movieFileOutput = platform::MovieFileOutput::create();
  auto connection = m_movieFileOutput->connectionWithMediaType(platform::MediaType::Video);
  auto session = captureSession();
  if (!m_movieFileOutput->isRecording() && session) {
    if (session->canAddOutput(m_movieFileOutput)) session->addOutput(m_movieFileOutput);
    // The output's connection exists once it is part of the session.
    connection = m_movieFileOutput->connectionWithMediaType(platform::MediaType::Video);
    if (connection && connection->isVideoStabilizationSupported()) {
      connection->setPreferredVideoStabilizationMode(platform::VideoStabilizationMode::Auto);
      auto preview = previewLayer() ? previewLayer()->connection() : nullptr;
      if (preview) connection->setVideoOrientation(preview->videoOrientation());
    }
    // A new recording makes the earlier delegate's result unwanted, whatever state it is in.
    if (m_recordingDelegate) m_recordingDelegate->abandon();
    // Ids start at 1, which leaves 0 free to mean that no recording is awaited.
    const std::uint64_t id = ++m_recordingCount;
    m_recordingDelegate = RecordingDelegate::create(
        std::static_pointer_cast<YVLiveCapViewController>(shared_from_this()), id);
    m_movieFileOutput->startRecordingToOutputFileURL_recordingDelegate(std::filesystem::path(m_videoRecordPath),
                                                                      m_recordingDelegate);
  }
}

void YVLiveCapViewController::stopVideoRecord() {
  if (!m_movieFileOutput) {
    // Nothing was recorded, so no finish callback will come; clearing this lets the last tick
    // decide immediately instead of waiting for the deadline.
    m_decisionPending = 0;
    return;
  }
  if (m_movieFileOutput->isRecording()) m_movieFileOutput->stopRecording();
  if (auto session = captureSession()) session->removeOutput(m_movieFileOutput);
  m_movieFileOutput.reset();
  // A recording given up before its end removes its file when it completes.
  if (m_recordingDelegate && m_decisionPending == 0) m_recordingDelegate->abandon();
  // Drops only the screen's reference; the delegate keeps itself alive until the output has
  // reported the end.
  m_recordingDelegate.reset();
}

void YVLiveCapViewController::videoRecordingDidFinish(std::uint64_t recording, const std::optional<platform::Error>&) {
  // Noted even when no decision waits for it: a recording that breaks off early is then known to
  // be finished when the last tick checks. A report from an older recording, say 3 while 4 is
  // awaited, goes no further. An error does not stop the decision, which rests on the samples and
  // the file.
  m_finishedRecording = recording;
  if (recording == m_decisionPending) logPhase("movie file finished");
  if (recording == 0 || recording != m_decisionPending) return;
  decideRecording();
}

void YVLiveCapViewController::decideRecording() {
  // Cleared first so that an attempt is decided once: if the deadline came first, a late finish
  // callback no longer matches and is ignored.
  m_decisionPending = 0;
  if (m_finishDeadline) m_finishDeadline->invalidate(), m_finishDeadline.reset();
  if (m_left) return;
  switch (isUpLoad()) {
    case kAccepted:
      compressVideo();
      break;
    case kTooQuiet:
      playSpeech("plsspeaklound.mp3");
      removeNumLables();
      notiLableCamera(std::string(kNoticeTooQuiet));
      break;
    default:
      playSpeech("plslookcenter.mp3");
      removeNumLables();
      notiLableCamera(std::string(kNoticeFaceNotSeen));
      break;
  }
}

// --- Face photo.

void YVLiveCapViewController::faceDetecting_fromImage_didOutputSampleBuffer(
    const std::optional<std::vector<platform::FaceFeature>>& faces, const platform::CIImage::Ptr&,
    const std::shared_ptr<platform::SampleBuffer>&) {
  enum class Seen { Placed, Elsewhere, NotOne };
  Seen seen = Seen::NotOne;
  if (faces && faces->size() == 1) {
    const double x = (*faces)[0].bounds.minX();
    // The limits are fixed numbers, not scaled to the frame, so they need checking whenever the
    // session preset changes.
    seen = (x >= 50 && x <= 120) ? Seen::Placed : Seen::Elsewhere;
  }
  // A single face outside the limits neither counts nor resets. Twenty placed frames, five beside
  // the place and ten more placed ones still reach thirty, while a frame with no face or with two
  // starts the count again.
  if (seen == Seen::Elsewhere) return;
  // The model and its state belong to the main thread: count there, frame by frame in order.
  std::weak_ptr<YVLiveCapViewController> weak = std::static_pointer_cast<YVLiveCapViewController>(shared_from_this());
  platform::RunLoop::main().async([weak, seen] {
    auto self = weak.lock();
    if (!self || self->m_left || !self->m_liveModel) return;
    // m_photoInFlight covers the time between the shot and the start of its upload, when the model
    // does not report loading yet.
    if (self->m_liveModel->imgOK() || self->m_liveModel->isLoading() || self->m_photoInFlight) return;
    if (seen == Seen::NotOne) {
      self->m_faceDetectTime = -30;
      return;
    }
    if (++self->m_faceDetectTime == 0) self->captureImageSilent();
  });
}

platform::Image::Ptr YVLiveCapViewController::getMiddleSquareFromImage(const platform::Image::Ptr& image) {
  if (!image || !image->bitmap()) return nullptr;
  const platform::Size size = image->size();
  const double w = size.width * image->scale(), h = size.height * image->scale();
  const double side = std::min(w, h);
  // For a picture of 288 × 352 stored turned as 352 × 288, x is 64 / 3 = 21 and the side is 288,
  // so the crop takes columns 21 to 308 over the full stored height.
  const int x = w > h ? 0 : static_cast<int>((h - w) / 3);
  const int y = w > h ? static_cast<int>((w - h) / 2) : 0;
  // The rectangle is meant in the stored pixels; what lies outside them is cut off, as a crop does.
  const auto& bitmap = *image->bitmap();
  const int cx = std::clamp(x, 0, bitmap.width()), cy = std::clamp(y, 0, bitmap.height());
  const int cw = std::min(static_cast<int>(side), bitmap.width() - cx);
  const int ch = std::min(static_cast<int>(side), bitmap.height() - cy);
  if (cw <= 0 || ch <= 0) return nullptr;
  // The crop keeps the orientation mark, since the pixels are still turned; captureImageSilent()
  // passes the result to fixOrientation() afterwards.
  return platform::Image::create(bitmap.cropped(cx, cy, cw, ch), image->scale(), image->orientation());
}

void YVLiveCapViewController::captureImageSilent() {
  auto output = stillImageOutput();
  auto connection = output ? output->connectionWithMediaType(platform::MediaType::Video) : nullptr;
  if (!connection) {
    platform::log::warning(kTag, "take photo failed!");
    return;
  }
  m_photoInFlight = true;
  std::weak_ptr<YVLiveCapViewController> weak = std::static_pointer_cast<YVLiveCapViewController>(shared_from_this());
  output->captureStillImageAsynchronouslyFromConnection_completionHandler(
      connection, [weak](std::shared_ptr<platform::SampleBuffer> sample, std::optional<platform::Error> error) {
        platform::Image::Ptr photo;
        if (sample && !error) {
          auto jpeg = platform::StillImageOutput::jpegStillImageNSDataRepresentation(*sample);
          if (jpeg.ok()) photo = platform::Image::fromData(jpeg.value());
        }
        // The photo is decoded in the completion handler, but the flag, the counter and the model
        // are touched on the main thread alone.
        platform::RunLoop::main().async([weak, photo] {
          auto self = weak.lock();
          if (!self) return;
          self->m_photoInFlight = false;
          if (self->m_left || !self->m_liveModel) return;
          auto square = photo ? self->fixOrientation(getMiddleSquareFromImage(photo)) : nullptr;
          if (!square) {
            // No photo came: count again from the start.
            self->m_faceDetectTime = -30;
            return;
          }
          self->m_liveModel->uploadImage_withTag_withModelDelegate(
              square, 1, std::dynamic_pointer_cast<YVModelDelegate>(self->shared_from_this()));
        });
      });
}

// --- Decision.

void YVLiveCapViewController::varianceMath() {
  // Measures how much the loudness moved within one window. The highest and lowest values are
  // dropped with all their repeats: 40, 50, 60, 70, 80 keeps 50, 60, 70, with mean 60 and variance
  // 200 / 3 = 66.7. A steady or empty window keeps nothing and gives 0.
  float variance = 0;
  if (!m_tmpDB.empty()) {
    const int high = *std::max_element(m_tmpDB.begin(), m_tmpDB.end());
    const int low = *std::min_element(m_tmpDB.begin(), m_tmpDB.end());
    std::vector<int> kept;
    for (int s : m_tmpDB)
      if (s != high && s != low && s >= 1) kept.push_back(s);
    if (!kept.empty()) {
      float mean = 0;
      for (int s : kept) mean += static_cast<float>(s);
      mean /= static_cast<float>(kept.size());
      float sum = 0;
      for (int s : kept) sum += (static_cast<float>(s) - mean) * (static_cast<float>(s) - mean);
      variance = sum / static_cast<float>(kept.size());
    }
  }
  m_varArr.push_back(variance);
  nimlog("方差值:" + fixed6(variance));
  m_tmpDB.clear();
}

std::vector<platform::Image::Ptr> YVLiveCapViewController::getVideoPreViewImage(const std::string& path) {
  std::vector<platform::Image::Ptr> frames;
  auto generator = platform::AssetImageGenerator::assetImageGeneratorWithAsset(platform::Asset::assetWithFile(path));
  generator->setAppliesPreferredTrackTransform(true);
  for (int k = 0; k < 10; ++k) {
    // The frames lie 25 / 13 s apart: 0, 1.92, 3.85, 5.77 s and so on up to 17.3 s. In a
    // six-second recording the first four fall inside and the other six past its end. A failed
    // frame stays in the list as null, so there are always ten entries.
    auto frame = generator->copyCGImageAtTime_actualTime_error(platform::MediaTime::make(25 * k, 13));
    frames.push_back(frame.ok() ? platform::Image::create(frame.value()) : nullptr);
  }
  return frames;
}

long YVLiveCapViewController::totalNumberOfFacesByFaceRecognitionWithImage(const platform::Image::Ptr& image) {
  if (!image) return 0;
  // One detector serves all calls, made at the first one.
  static const auto detector = platform::FaceDetector::create({platform::DetectorAccuracy::Low});
  auto ci = platform::CIImage::imageWithImage(*image);
  if (!ci) return 0;
  return static_cast<long>(detector->featuresInImage_options(*ci).size());
}

long YVLiveCapViewController::isUpLoad() {
  long result = kAccepted;
  // Of the four windows, at least two must vary by more than 10. The loudness test comes first
  // because it needs no file, and a quiet attempt skips the slower search for faces.
  const auto loud = std::count_if(m_varArr.begin(), m_varArr.end(), [](float v) { return v > 10.0f; });
  if (m_varArr.empty() || loud < 2) {
    result = kTooQuiet;
  } else {
    int seen = 0;
    const auto frames = getVideoPreViewImage(m_videoRecordPath);
    logPhase("ten frames taken");
    // Frames asked for past the end of the recording are one and the same picture: judged once.
    std::vector<std::pair<const platform::Bitmap*, long>> judged;
    for (const auto& frame : frames) {
      const platform::Bitmap* picture = frame ? frame->bitmap().get() : nullptr;
      auto known =
          std::find_if(judged.begin(), judged.end(), [&](const auto& j) { return picture && j.first == picture; });
      // The reuse saves only the detection; a repeated picture still adds to seen for each of its
      // entries. The raw pointers stay valid because frames holds the images until the loop is
      // done.
      const long faces = known != judged.end() ? known->second : totalNumberOfFacesByFaceRecognitionWithImage(frame);
      if (known == judged.end()) judged.emplace_back(picture, faces);
      if (faces >= 1) ++seen;
    }
    logPhase("faces counted");
    if (seen < 6) result = kFaceNotSeen;
  }
  nimlog("isUpLoad:" + std::to_string(result));
  return result;
}

void YVLiveCapViewController::compressVideo() {
  // Both ways end in uploadVideoData(): at once with the recording itself, or later with the
  // exported copy. The size is noted first, from the same file whose bytes are sent.
  if (!YVSDKModel::get_ios_video_compress()) {
    auto bytes = platform::files::readFile(m_videoRecordPath);
    platform::Data data = bytes.ok() ? std::move(bytes.value()) : platform::Data();
    nimlog("视频不压缩,数据的长度是:" + std::to_string(data.size()));
    noteVideoSize(m_videoRecordPath);
    uploadVideoData(data);
    return;
  }
  nimlog("进入压缩");
  auto asset = platform::Asset::assetWithFile(m_videoRecordPath);
  const auto presets = platform::AssetExportSession::exportPresetsCompatibleWithAsset(asset);
  if (std::find(presets.begin(), presets.end(), platform::kAssetExportPresetLowQuality) == presets.end()) {
    platform::log::warning(kTag, "the recording cannot be exported at low quality; nothing is uploaded");
    return;
  }
  auto made = platform::AssetExportSession::exportSessionWithAsset_presetName(asset, platform::kAssetExportPresetLowQuality);
  if (!made.ok()) {
    platform::log::warning(kTag, "no export session: " + made.error().description);
    return;
  }
  // Kept as a member so that a new press, leaving the screen or the destructor can cancel the
  // export.
  m_exportSession = made.value();
  m_exportSession->setOutputURL(platform::Url::parse(platform::fileURLStringForPath(m_videoCompressionPath)));
  m_exportSession->setOutputFileType(std::string(platform::kFileTypeMPEG4));
  m_exportSession->setShouldOptimizeForNetworkUse(true);
  std::weak_ptr<YVLiveCapViewController> weak = std::static_pointer_cast<YVLiveCapViewController>(shared_from_this());
  // The handler belongs to the session, so a strong reference to the session inside it would form
  // a cycle.
  std::weak_ptr<platform::AssetExportSession> weakSession = m_exportSession;
  m_exportSession->exportAsynchronouslyWithCompletionHandler([weak, weakSession] {
    auto session = weakSession.lock();
    if (!session) return;
    const auto status = session->status();
    if (status == platform::AssetExportSessionStatus::Failed && session->error())
      platform::log::warning(kTag, "the export failed: " + session->error()->description);
    platform::RunLoop::main().async([weak, weakSession, status] {
      auto self = weak.lock();
      // A press since then started another attempt, which this export no longer belongs to.
      if (!self || self->m_exportSession != weakSession.lock()) return;
      self->m_exportSession.reset();
      self->exportDidFinishWithStatus(status);
    });
  });
}

void YVLiveCapViewController::exportDidFinishWithStatus(platform::AssetExportSessionStatus status) {
  logPhase("export finished");
  // Completed is the one status that leads to an upload; the others are just logged.
  switch (status) {
    case platform::AssetExportSessionStatus::Completed: {
      auto bytes = platform::files::readFile(m_videoCompressionPath);
      platform::Data data = bytes.ok() ? std::move(bytes.value()) : platform::Data();
      nimlog("压缩成功,视频的长度是:" + std::to_string(data.size()));
      noteVideoSize(m_videoCompressionPath);
      uploadVideoData(data);
      break;
    }
    case platform::AssetExportSessionStatus::Failed:
      nimlog("压缩失败");
      break;
    case platform::AssetExportSessionStatus::Unknown:
      nimlog("压缩状态未知");
      break;
    default:
      nimlog("压缩返回了其它状态");
      break;
  }
}

void YVLiveCapViewController::noteVideoSize(const std::string& path) {
  // The upload's width and height describe the movie the service gets: the recording is upright
  // (the output takes the preview's orientation), so it is 288 × 352, not the preset's 352 × 288.
  if (!m_liveModel) return;
  // A file without readable video leaves the model's size as it was.
  if (auto size = pictureSizeOfMovie(path)) m_liveModel->setVideoSize(*size);
}

void YVLiveCapViewController::uploadVideoData(const platform::Data& data) {
  logPhase("upload starts");
  if (!m_liveModel) return;
  // Sends the characters in the order shown and the whole loudness list. Tag 2 is what the loading
  // callbacks use to tell this upload from the photo.
  m_liveModel->upLoadVideo_withVcode_db1list_withdb2list_withCutTime_withTag_withModelDelgate(
      data, m_numStr, std::nullopt, m_recordDB, 0, 2, std::dynamic_pointer_cast<YVModelDelegate>(shared_from_this()));
}

// --- Model callbacks.

void YVLiveCapViewController::loadingBegin_forTag(const std::shared_ptr<YVNetModel>&, std::int64_t tag) {
  if (tag != 2) return;
  auto hud = platform::ProgressHUD::createWithView(view());
  hud->setTag(kUploadHUDTag);
  hud->label()->setText(std::string());
  view()->addSubview(hud);
  hud->showAnimated(true);
  // Blocks a new press while the video is being uploaded; loadingFinish_forTag_isSuccess_code()
  // enables the button again on success and on failure alike.
  if (m_micButton) m_micButton->setEnabled(false);
}

void YVLiveCapViewController::loadingFinish_forTag_isSuccess_code(const std::shared_ptr<YVNetModel>&, std::int64_t tag,
                                                                  bool isSuccess,
                                                                  const std::optional<std::string>& code) {
  if (tag == 1) {
    if (isSuccess) {
      showMicPrompt();
    } else {
      notiLableCamera(YVNetModel::getCodeDescription(code));
      // Restarting the count lets the next thirty well-placed frames take another photo without
      // any action by the user.
      m_faceDetectTime = -30;
    }
  } else if (tag == 2) {
    if (m_micButton) m_micButton->setEnabled(true);
    const auto subviews = view()->subviews();
    for (const auto& v : subviews)
      if (std::dynamic_pointer_cast<platform::ProgressHUD>(v) && v->tag() == kUploadHUDTag) v->removeFromSuperview();
    if (isSuccess) {
      // Success closes the screen and hands over the model; after a failure the screen stays open
      // with the reason shown, and the user can press again.
      callbackWithModel(m_liveModel);
    } else {
      removeNumLables();
      notiLableCamera(YVNetModel::getCodeDescription(code));
    }
  }
  nimlog("Live-netback:" + std::to_string(isSuccess ? 0 : 1) + "," + std::to_string(tag) + "," +
         code.value_or("(null)"));
}

// --- Leaving.

void YVLiveCapViewController::callbackWithModel(std::shared_ptr<YVLiveModel> model) {
  // Lets the first ending win: a cancel tap after a finished upload, or the reverse, changes
  // nothing.
  if (m_left) return;
  m_left = true;
  deleteTimer();
  // Cleared before stopVideoRecord() below, so that a recording still running is abandoned and its
  // file removed when it completes.
  m_decisionPending = 0;
  if (m_finishDeadline) m_finishDeadline->invalidate(), m_finishDeadline.reset();
  if (m_exportSession) m_exportSession->cancelExport(), m_exportSession.reset();
  if (m_audioRecorder && m_audioRecorder->isRecording()) stopAudioRecord();
  if (m_movieFileOutput) stopVideoRecord();
  // Leaving without a result also stops uploads under way; after a success there is a model and
  // nothing is cancelled.
  if (m_liveModel && !model) m_liveModel->cancel();
  deleteTemporaryFiles();
  // The backer is moved out so that the screen no longer holds what it captured, and it runs after
  // the dismissal without needing the screen to be alive.
  auto backer = std::move(m_videoBacker);
  m_videoBacker = nullptr;
  dismissViewControllerAnimated_completion(true, [backer = std::move(backer), model = std::move(model)] {
    if (backer) backer(model);
  });
}

void YVLiveCapViewController::backBtnClick() { callbackWithModel(nullptr); }

}  // namespace brivan
