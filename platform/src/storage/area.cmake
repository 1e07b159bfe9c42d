target_sources(brivan_platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/FileManager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/UserDefaults.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Bundle.cpp)
