target_sources(brivan_platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/Image.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ImageCodecs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ImageDrawing.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ImageCodecsLibjpeg.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ImageCodecsLibpng.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ImageCodecsBMP.cpp
  ${CMAKE_CURRENT_LIST_DIR}/BitmapContextCairo.cpp
  ${CMAKE_CURRENT_LIST_DIR}/FontPango.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TextPango.cpp)
target_link_libraries(brivan_platform PRIVATE PkgConfig::CAIRO JPEG::JPEG PNG::PNG)
