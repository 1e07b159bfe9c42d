# The host application's "YVSDK.bundle": prompt sounds spoken by espeak-ng and encoded with lame,
# and images drawn with cairo, all made at build time by the project's own scripts.
set(yvsdk_sounds keepsmile click_mic plsspeaklound plslookcenter dontreleasemic idcard_front_message
                 idcard_back_message sckeep beep)
set(yvsdk_images "icon_face(1)" icon_idcard_g shutterCamera128 icon_mic icon_mic_colored sc sc1 sc2 icon_face
                 icon_idcard_f icon_idcard_b icon_video line1_3 line2 icon_more yv_back_blue gwlz yv_status
                 yv_status_warn icon_play)
set(sound_outputs "")
foreach(name IN LISTS yvsdk_sounds)
  list(APPEND sound_outputs ${BRIVAN_YVSDK_BUNDLE_DIR}/${name}.mp3)
endforeach()
add_custom_command(OUTPUT ${sound_outputs}
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/make-yvsdk-sounds ${BRIVAN_YVSDK_BUNDLE_DIR}
  DEPENDS ${PROJECT_SOURCE_DIR}/scripts/make-yvsdk-sounds
  COMMENT "Speaking the prompt sounds of YVSDK.bundle"
  VERBATIM)

# The drawing program is a build tool, made without the sanitizers of the build it serves.
add_executable(brivan_draw_yvsdk_images ${PROJECT_SOURCE_DIR}/scripts/draw-yvsdk-images.c)
target_link_libraries(brivan_draw_yvsdk_images PRIVATE PkgConfig::CAIRO m)
brivan_warnings(brivan_draw_yvsdk_images)
target_compile_options(brivan_draw_yvsdk_images PRIVATE -fno-sanitize=all)
target_link_options(brivan_draw_yvsdk_images PRIVATE -fno-sanitize=all)
set_target_properties(brivan_draw_yvsdk_images PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
set(image_outputs "")
foreach(name IN LISTS yvsdk_images)
  list(APPEND image_outputs "${BRIVAN_YVSDK_BUNDLE_DIR}/${name}@2x.png")
endforeach()
add_custom_command(OUTPUT ${image_outputs}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${BRIVAN_YVSDK_BUNDLE_DIR}
  COMMAND brivan_draw_yvsdk_images ${BRIVAN_YVSDK_BUNDLE_DIR}
  DEPENDS brivan_draw_yvsdk_images
  COMMENT "Drawing the images of YVSDK.bundle"
  VERBATIM)
list(APPEND BRIVAN_GENERATED_RESOURCES ${sound_outputs} ${image_outputs})

# Installed beside the kit's bundle; a host copies it into its own main bundle (next to its
# executable, or where the MainBundlePath setting points).
install(DIRECTORY ${BRIVAN_YVSDK_BUNDLE_DIR} DESTINATION ${CMAKE_INSTALL_LIBDIR})
