target_sources(brivan_platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/MediaTime.cpp
  ${CMAKE_CURRENT_LIST_DIR}/assets/Asset.cpp
  ${CMAKE_CURRENT_LIST_DIR}/assets/AssetExportSession.cpp
  ${CMAKE_CURRENT_LIST_DIR}/assets/AssetImageGenerator.cpp
  ${CMAKE_CURRENT_LIST_DIR}/assets/AudioFileDecoderGStreamer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/capture/CaptureDevice.cpp
  ${CMAKE_CURRENT_LIST_DIR}/capture/CaptureDeviceSimulated.cpp
  ${CMAKE_CURRENT_LIST_DIR}/capture/CaptureOutput.cpp
  ${CMAKE_CURRENT_LIST_DIR}/capture/CaptureSession.cpp
  ${CMAKE_CURRENT_LIST_DIR}/capture/CaptureVideoPreviewLayer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/capture/FrameTransforms.cpp
  ${CMAKE_CURRENT_LIST_DIR}/capture/PixelBuffer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/capture/StillImageOutput.cpp
  ${CMAKE_CURRENT_LIST_DIR}/capture/VideoDataOutput.cpp
  ${CMAKE_CURRENT_LIST_DIR}/playback/AudioPlayer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/playback/MoviePlayerViewController.cpp
  ${CMAKE_CURRENT_LIST_DIR}/recording/AudioInput.cpp
  ${CMAKE_CURRENT_LIST_DIR}/recording/AudioInputGStreamer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/recording/AudioInputSimulated.cpp
  ${CMAKE_CURRENT_LIST_DIR}/recording/AudioRecorder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/recording/AudioSession.cpp
  ${CMAKE_CURRENT_LIST_DIR}/recording/MovieFileOutput.cpp
  ${CMAKE_CURRENT_LIST_DIR}/recording/MovieWriterGStreamer.cpp)
if(BRIVAN_WITH_GSTREAMER)
  target_sources(brivan_platform PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/GStreamerSupport.cpp
    ${CMAKE_CURRENT_LIST_DIR}/assets/AssetExportGStreamer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/assets/AssetImageGeneratorGStreamer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/assets/AssetProbeGStreamer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/capture/CaptureDeviceGStreamer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/playback/AudioPlayerGStreamer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/playback/MoviePlaybackGStreamer.cpp)
  target_link_libraries(brivan_platform PRIVATE PkgConfig::GST)
  target_compile_definitions(brivan_platform PUBLIC BRIVAN_HAS_GSTREAMER=1)
else()
  target_sources(brivan_platform PRIVATE ${CMAKE_CURRENT_LIST_DIR}/MediaNone.cpp)
endif()
