target_sources(brivan_platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/CIImage.cpp
  ${CMAKE_CURRENT_LIST_DIR}/FaceDetector.cpp)
if(BRIVAN_WITH_FACE_DETECTOR)
  target_sources(brivan_platform PRIVATE ${CMAKE_CURRENT_LIST_DIR}/FaceDetectorOpenCV.cpp
    ${CMAKE_CURRENT_LIST_DIR}/HaarCascade.cpp)
  target_include_directories(brivan_platform SYSTEM PRIVATE ${OPENCV_OBJDETECT_INCLUDE})
  target_link_libraries(brivan_platform PRIVATE ${BRIVAN_FACE_DETECTOR_LIBS})
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/FaceDetectorOpenCV.cpp PROPERTIES
    COMPILE_DEFINITIONS "BRIVAN_FACE_CASCADE=\"${BRIVAN_FACE_CASCADE}\"")
else()
  target_sources(brivan_platform PRIVATE ${CMAKE_CURRENT_LIST_DIR}/FaceDetectorNone.cpp)
endif()
