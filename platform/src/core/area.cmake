target_sources(brivan_platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/RunLoop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DispatchQueue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/OperationQueue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/NotificationCenter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Error.cpp)
