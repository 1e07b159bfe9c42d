target_sources(brivan_platform PRIVATE ${CMAKE_CURRENT_LIST_DIR}/TestEnvironment.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ScriptedUser.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SimulatedMedia.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SimulatedScenes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SimulatedMicrophone.cpp)
if(BRIVAN_WITH_GSTREAMER)
  target_sources(brivan_platform PRIVATE ${CMAKE_CURRENT_LIST_DIR}/VideoFileSceneGStreamer.cpp)
endif()
