// Streams and duration of a media file from GStreamer's discoverer.
#include <gst/gst.h>
#include <gst/pbutils/pbutils.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "AssetProbe.h"
#include "../GStreamerSupport.h"
#include "platform/media/Asset.h"

namespace platform::media {

namespace {

// An absent tag list, a missing orientation tag and values other than the three plain rotations,
// such as the flipped ones, all give 0, so those frames are shown as they are stored.
int rotationFromTags(const GstTagList* tags) {
  gchar* orientation = nullptr;
  if (!tags || !gst_tag_list_get_string(tags, GST_TAG_IMAGE_ORIENTATION, &orientation)) return 0;
  int degrees = 0;
  if (std::strcmp(orientation, "rotate-90") == 0) degrees = 90;
  else if (std::strcmp(orientation, "rotate-180") == 0) degrees = 180;
  else if (std::strcmp(orientation, "rotate-270") == 0) degrees = 270;
  // The tag list handed out its own copy of the string, so it is freed here; the early return
  // above has nothing to free.
  g_free(orientation);
  return degrees;
}

// The discoverer decodes a frame of each stream: its decoders get the same guard as every other
// pipeline's, through the bin that holds the source.
struct DiscoveryGuard {
  // Guards verdict, which the source-setup handler writes and probeFile reads through refusal().
  std::mutex mutex;
  std::shared_ptr<gst::VideoGuardVerdict> verdict;
  // Empty when no source was set up or when the verdict holds no refusal; probeFile takes a
  // non-empty text as the reason for failing.
  std::string refusal() {
    std::lock_guard<std::mutex> lock(mutex);
    return verdict ? verdict->refusal() : std::string();
  }
};

// Runs when the discoverer has made its source. The parent comes with a reference of its own,
// dropped once the guard is installed; a source without a parent leaves the verdict null, which
// reads as no refusal.
void guardDiscovery(GstDiscoverer*, GstElement* source, gpointer data) {
  auto* guard = static_cast<DiscoveryGuard*>(data);
  if (GstObject* parent = gst_object_get_parent(GST_OBJECT(source))) {
    auto verdict = gst::guardVideoDecoders(GST_ELEMENT(parent), 1);
    gst_object_unref(parent);
    std::lock_guard<std::mutex> lock(guard->mutex);
    guard->verdict = std::move(verdict);
  }
}

// Gives the media type of the first caps structure, such as "video/x-h264". The name belongs to
// the caps, so it is copied into a string before the caller releases them.
std::string capsName(GstCaps* caps) {
  if (!caps || gst_caps_get_size(caps) == 0) return {};
  return gst_structure_get_name(gst_caps_get_structure(caps, 0));
}

}  // namespace

Result<ProbedFile> probeFile(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (auto started = gst::ensureInitialized(); !started.ok()) return started.error();
  GError* error = nullptr;
  // Five seconds is the limit for one file; passing it gives GST_DISCOVERER_TIMEOUT, which becomes
  // its own error below.
  GstDiscoverer* discoverer = gst_discoverer_new(5 * GST_SECOND, &error);
  if (!discoverer) {
    std::string why = error ? error->message : "unknown";
    if (error) g_error_free(error);
    return Error::make(kAVFoundationErrorDomain, kAVErrorUnknown, "media files cannot be examined: " + why);
  }
  // The signal handler keeps a bare pointer to this local, so it has to outlive the discovery; the
  // call below is synchronous and the discoverer is released before the function returns.
  DiscoveryGuard guard;
  g_signal_connect(discoverer, "source-setup", G_CALLBACK(guardDiscovery), &guard);
  const std::string uri = fileURLStringForPath(path);
  GstDiscovererInfo* info = gst_discoverer_discover_uri(discoverer, uri.c_str(), &error);
  GstDiscovererResult result = info ? gst_discoverer_info_get_result(info) : GST_DISCOVERER_ERROR;
  // The message is copied first because the GError is freed on the next line, and an error can
  // accompany a non-null info.
  std::string why = error ? error->message : "";
  if (error) g_error_free(error);
  // A refused video stops its stream, which other elements may report first.
  if (const std::string refused = guard.refusal(); !refused.empty()) {
    why = refused;
    // Overrides even an OK result, so a refused video is never reported as readable.
    result = GST_DISCOVERER_ERROR;
  }

  // The unreadable-file error is the starting value; only a timeout or a complete success replaces
  // it, so other results, such as missing plugins, end up here.
  Result<ProbedFile> out = Error::make(kAVFoundationErrorDomain, kAVErrorFileFormatNotRecognized,
                                       "the media file “" + name + "” cannot be read" + (why.empty() ? "" : ": " + why));
  if (result == GST_DISCOVERER_TIMEOUT) {
    out = Error::make(kAVFoundationErrorDomain, kAVErrorTimedOut, "examining the media file “" + name + "” took too long");
  } else if (result == GST_DISCOVERER_OK && info) {
    ProbedFile file;
    file.durationNanoseconds = static_cast<std::int64_t>(gst_discoverer_info_get_duration(info));
    GList* streams = gst_discoverer_info_get_stream_list(info);
    for (GList* l = streams; l; l = l->next) {
      auto* s = static_cast<GstDiscovererStreamInfo*>(l->data);
      ProbedStream p;
      GstCaps* caps = gst_discoverer_stream_info_get_caps(s);
      p.codec = capsName(caps);
      if (caps) gst_caps_unref(caps);
      if (GST_IS_DISCOVERER_VIDEO_INFO(s)) {
        auto* v = GST_DISCOVERER_VIDEO_INFO(s);
        // Skipping here leaks nothing: the caps are already released and the stream info belongs
        // to the list.
        if (gst_discoverer_video_info_is_image(v)) continue;  // a cover picture is no video track
        p.video = true;
        p.width = static_cast<int>(gst_discoverer_video_info_get_width(v));
        p.height = static_cast<int>(gst_discoverer_video_info_get_height(v));
        const guint den = gst_discoverer_video_info_get_framerate_denom(v);
        // The rate is a fraction: 30000/1001 gives about 29.97. A zero denominator gives 0,
        // meaning unknown.
        p.frameRate = den ? static_cast<double>(gst_discoverer_video_info_get_framerate_num(v)) / den : 0;
        p.rotation = rotationFromTags(gst_discoverer_stream_info_get_tags(s));
        // A video stream without a usable size is left out, so the listed video streams have
        // positive dimensions.
        if (p.width <= 0 || p.height <= 0) continue;
      } else if (GST_IS_DISCOVERER_AUDIO_INFO(s)) {
        auto* a = GST_DISCOVERER_AUDIO_INFO(s);
        p.sampleRate = static_cast<int>(gst_discoverer_audio_info_get_sample_rate(a));
        p.channels = static_cast<int>(gst_discoverer_audio_info_get_channels(a));
      } else {
        continue;  // containers and unknown streams
      }
      file.streams.push_back(std::move(p));
    }
    gst_discoverer_stream_info_list_free(streams);
    out = std::move(file);
  }
  if (info) g_object_unref(info);
  g_object_unref(discoverer);
  return out;
}

}  // namespace platform::media
