target_sources(brivan_platform PRIVATE ${CMAKE_CURRENT_LIST_DIR}/TestEnvironment.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ScriptedUser.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SimulatedMicrophone.cpp)
