// Transcoding with GStreamer: decode, turn upright, scale, H.264 + AAC into MP4, into a temporary
// file that is moved into place once the muxer has finished it.
#include <gst/gst.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "AssetExport.h"
#include "AssetProbe.h"
#include "../GStreamerSupport.h"
#include "platform/storage/FileManager.h"

namespace platform::media {

namespace {

Error failed(const std::string& why) { return Error::make(kAVFoundationErrorDomain, kAVErrorExportFailed, why); }

int even(double v) { return std::max(2, static_cast<int>(std::lround(v / 2)) * 2); }

std::filesystem::path temporaryBeside(const std::filesystem::path& out) {
  std::random_device rd;
  return out.parent_path() / ("." + out.filename().string() + ".partial-" + std::to_string(rd()));
}

}  // namespace

bool canExport() {
  return gst::hasElement("x264enc") && gst::hasElement("mp4mux") && gst::hasElement("avenc_aac");
}

Status runExport(const Asset& asset, const ExportRequest& request, const std::atomic<bool>& cancelled) {
  auto out = checkOutput(request);
  if (!out.ok()) return out.error();
  if (!asset.isReadable()) return *asset.loadError();
  auto videos = asset.tracksWithMediaType(kMediaTypeVideo);
  if (videos.empty()) return failed("the asset has no video track to export");
  if (!canExport()) return failed("the H.264, AAC or MP4 encoders are not installed");
  const auto& video = *videos.front();
  const bool withAudio = !asset.tracksWithMediaType(kMediaTypeAudio).empty();

  // Upright size, then scaled down (never up) to fit the preset, even for the 4:2:0 encoder.
  double w = video.naturalSize().width, h = video.naturalSize().height;
  const char* flip = media::videoDirectionForTransform(video.preferredTransform());
  if (flip && std::string(flip) != "180") std::swap(w, h);
  const auto& preset = request.preset;
  if (preset.maxWidth > 0 && preset.maxHeight > 0) {
    // A landscape limit applies to portrait frames turned.
    double mw = preset.maxWidth, mh = preset.maxHeight;
    if (h > w) std::swap(mw, mh);
    const double s = std::min({1.0, mw / w, mh / h});
    w *= s;
    h *= s;
  }
  const int width = even(w), height = even(h);

  // The queues are unbounded: the encoder's look-ahead holds frames, and bounded queues behind a
  // demuxer that feeds both branches deadlock.
  const std::string unbounded = "queue max-size-buffers=0 max-size-bytes=0 max-size-time=0";
  std::string d = "filesrc name=src ! decodebin name=d ";
  d += "d. ! video/x-raw ! " + unbounded + " ! videoconvert ! ";
  if (flip) d += std::string("videoflip video-direction=") + flip + " ! ";
  d += "videoscale ! video/x-raw,format=I420,pixel-aspect-ratio=1/1,width=" + std::to_string(width) +
       ",height=" + std::to_string(height) + " ! x264enc bitrate=" + std::to_string(preset.videoKbps) +
       " speed-preset=veryfast key-int-max=50 ! video/x-h264,profile=main ! h264parse ! queue ! mp4mux name=mux faststart=" +
       (request.optimizeForNetworkUse ? "true" : "false") + " ! filesink name=sink ";
  if (withAudio)
    d += "d. ! audio/x-raw ! " + unbounded + " ! audioconvert ! audioresample ! audio/x-raw,rate=44100,channels=" +
         std::to_string(preset.audioChannels) + " ! avenc_aac bitrate=" + std::to_string(preset.audioBitsPerSecond) +
         " ! aacparse ! queue ! mux. ";
  auto pipeline = gst::parseLaunch(d);
  if (!pipeline.ok()) return failed(pipeline.error().description);
  GstElement* p = pipeline.value();
  const auto verdict = gst::guardVideoDecoders(p);
  const auto partial = temporaryBeside(out.value());
  // Made here, new and private; the sink then writes into this file.
  auto created = files::createPrivateFile(partial);
  if (!created.ok()) {
    gst_object_unref(p);
    return failed("the export's file could not be created: " + created.error().description);
  }
  ::close(created.value());
  // Paths are properties, never part of the description: a file name cannot change the pipeline.
  for (auto [element, path] : {std::pair{"src", asset.filePath()}, std::pair{"sink", partial}}) {
    GstElement* e = gst_bin_get_by_name(GST_BIN(p), element);
    g_object_set(e, "location", path.c_str(), nullptr);
    gst_object_unref(e);
  }

  const Duration deadline = seconds(30 + 4 * std::max(0.0, asset.duration().seconds()));
  Status status = Ok{};
  if (gst_element_set_state(p, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    std::string why = gst::takeBusError(p);
    status = failed("the export could not start" + (why.empty() ? std::string() : ": " + why));
  } else {
    status = gst::waitForEndOfStream(p, deadline, [&] { return cancelled.load() || !verdict->refusal().empty(); });
  }
  gst_element_set_state(p, GST_STATE_NULL);
  gst_object_unref(p);

  std::error_code ec;
  if (!status.ok()) {
    std::filesystem::remove(partial, ec);
    if (cancelled) return Error::make(kAVFoundationErrorDomain, kAVErrorExportCancelled, "the export was cancelled");
    if (const std::string refused = verdict->refusal(); !refused.empty()) return failed(refused);
    if (status.error().code == 3)
      return Error::make(kAVFoundationErrorDomain, kAVErrorTimedOut, "the export did not finish in time");
    return failed("the export failed: " + status.error().description);
  }
  if (cancelled) {  // came while the pipeline was being closed: nothing is put in place
    std::filesystem::remove(partial, ec);
    return Error::make(kAVFoundationErrorDomain, kAVErrorExportCancelled, "the export was cancelled");
  }
  if (!std::filesystem::exists(partial, ec) || std::filesystem::file_size(partial, ec) == 0) {
    std::filesystem::remove(partial, ec);
    return failed("the export wrote nothing");
  }
  // Moved into place only now, and never over a file that appeared meanwhile: a hard link fails
  // when the name is taken.
  std::filesystem::create_hard_link(partial, out.value(), ec);
  std::error_code ignored;
  std::filesystem::remove(partial, ignored);
  if (ec == std::errc::file_exists)
    return Error::make(kAVFoundationErrorDomain, kAVErrorFileAlreadyExists,
                       "the output file “" + out.value().filename().string() + "” exists already");
  if (ec) return failed("the exported file could not be put in place: " + ec.message());
  return Ok{};
}

}  // namespace platform::media
