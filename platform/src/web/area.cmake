target_sources(brivan_platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/WebView.cpp
  ${CMAKE_CURRENT_LIST_DIR}/WebViewJavascriptBridge.cpp)
if(BRIVAN_WITH_WEBKIT)
  target_sources(brivan_platform PRIVATE ${CMAKE_CURRENT_LIST_DIR}/WebViewWebKitGTK.cpp)
  target_link_libraries(brivan_platform PRIVATE PkgConfig::WEBKIT)
  target_compile_definitions(brivan_platform PUBLIC BRIVAN_HAS_WEBKIT=1)
else()
  target_sources(brivan_platform PRIVATE ${CMAKE_CURRENT_LIST_DIR}/WebViewNoEngine.cpp)
endif()
