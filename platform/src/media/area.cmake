target_sources(brivan_platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/Asset.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AssetExportSession.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AssetImageGenerator.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AudioFileDecoderGStreamer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AudioInput.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AudioInputGStreamer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AudioInputSimulated.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AudioPlayer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AudioRecorder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AudioSession.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CaptureDevice.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CaptureDeviceSimulated.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CaptureOutput.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CaptureSession.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CaptureVideoPreviewLayer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/FrameTransforms.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MediaTime.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MovieFileOutput.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MoviePlayerViewController.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MovieWriterGStreamer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PixelBuffer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/StillImageOutput.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VideoDataOutput.cpp)
if(BRIVAN_WITH_GSTREAMER)
  target_sources(brivan_platform PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/AssetExportGStreamer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/AssetImageGeneratorGStreamer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/AssetProbeGStreamer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/AudioPlayerGStreamer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CaptureDeviceGStreamer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/GStreamerSupport.cpp
    ${CMAKE_CURRENT_LIST_DIR}/MoviePlaybackGStreamer.cpp)
  target_link_libraries(brivan_platform PRIVATE PkgConfig::GST)
  target_compile_definitions(brivan_platform PUBLIC BRIVAN_HAS_GSTREAMER=1)
else()
  target_sources(brivan_platform PRIVATE ${CMAKE_CURRENT_LIST_DIR}/MediaNone.cpp)
endif()
