target_sources(brivan_platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/AudioPlayerRecording.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PixelBuffer.cpp)
