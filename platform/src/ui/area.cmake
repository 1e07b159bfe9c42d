target_sources(brivan_platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/UiInternal.cpp
  ${CMAKE_CURRENT_LIST_DIR}/View.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Layer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/GestureRecognizer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Window.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Application.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Control.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Label.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Button.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ImageView.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ImagePickerController.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TextView.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TextField.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ActivityIndicatorView.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ViewController.cpp
  ${CMAKE_CURRENT_LIST_DIR}/NavigationItem.cpp
  ${CMAKE_CURRENT_LIST_DIR}/NavigationBar.cpp
  ${CMAKE_CURRENT_LIST_DIR}/NavigationController.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AlertController.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ProgressHUD.cpp
  ${CMAKE_CURRENT_LIST_DIR}/InterfaceFile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Renderer.cpp)
target_link_libraries(brivan_platform PRIVATE PkgConfig::CAIRO)
if(BRIVAN_WITH_WEBKIT)
  # The desktop window uses the toolkit the browser engine brings.
  target_sources(brivan_platform PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/DesktopWindowGTK.cpp
    ${CMAKE_CURRENT_LIST_DIR}/DesktopWindowInput.cpp
    ${CMAKE_CURRENT_LIST_DIR}/DesktopWindowPainting.cpp)
else()
  target_sources(brivan_platform PRIVATE ${CMAKE_CURRENT_LIST_DIR}/DesktopWindowNone.cpp)
endif()
