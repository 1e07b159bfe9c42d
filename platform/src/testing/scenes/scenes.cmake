# Camera scenes and card pictures for the simulated device: a static library that the tests, the
# benchmarks and the demo link (the product library carries no test pictures).
add_library(brivan_scenes STATIC
  ${CMAKE_CURRENT_LIST_DIR}/CardSceneGenerator.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CameraScenes.cpp)
target_link_libraries(brivan_scenes PUBLIC brivan_platform)
target_compile_definitions(brivan_scenes PRIVATE BRIVAN_SCENE_PHOTO_DIR="${CMAKE_CURRENT_LIST_DIR}/faces")
set_target_properties(brivan_scenes PROPERTIES POSITION_INDEPENDENT_CODE ON)
# Cameras draw a scene per frame on their own thread: keep that quick in the debug and sanitizer
# builds too, so the tests' cameras keep their frame rate without taking a core.
target_compile_options(brivan_scenes PRIVATE -O2)
brivan_warnings(brivan_scenes)
