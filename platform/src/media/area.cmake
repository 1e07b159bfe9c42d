target_sources(brivan_platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/AudioPlayerRecording.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AudioInput.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AudioRecorder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AudioInputSimulated.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AudioInputGStreamer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AudioFileDecoderGStreamer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MovieWriterGStreamer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PixelBuffer.cpp)
if(BRIVAN_WITH_GSTREAMER)
  target_sources(brivan_platform PRIVATE ${CMAKE_CURRENT_LIST_DIR}/GStreamerSupport.cpp)
  target_link_libraries(brivan_platform PRIVATE PkgConfig::GST)
  target_compile_definitions(brivan_platform PUBLIC BRIVAN_HAS_GSTREAMER=1)
endif()
