# The kit: card-opening and verification classes (C++) and the detection engine (C).
# Sources are found by folder so that each area adds files without touching this list.
file(GLOB_RECURSE BRIVAN_KIT_CXX CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/card_opening/*.cpp
  ${PROJECT_SOURCE_DIR}/verification/*.cpp)
file(GLOB BRIVAN_ENGINE_C CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/verification/IDCardDetect/*.c)

configure_file(${PROJECT_SOURCE_DIR}/cmake/BrivanKitVersion.h.in
               ${BRIVAN_GENERATED_DIR}/include/BrivanKitVersionConfig.h @ONLY)

# The engine depends on nothing but the C library; tests, benchmarks and fuzzers link it alone.
add_library(brivan_idcarddetect STATIC ${BRIVAN_ENGINE_C})
target_include_directories(brivan_idcarddetect PUBLIC
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/verification/IDCardDetect>)
target_link_libraries(brivan_idcarddetect PRIVATE m)
# The engine's floats are rounded step by step as written: no contraction into fused multiply-adds, which
# clang does by default and any FMA target (arm64, x86-64-v3) would turn into different bytes.
set(BRIVAN_ENGINE_C_FLAGS -ffp-contract=off)
target_compile_options(brivan_idcarddetect PRIVATE ${BRIVAN_ENGINE_C_FLAGS})
set_target_properties(brivan_idcarddetect PROPERTIES C_VISIBILITY_PRESET hidden)
target_compile_definitions(brivan_idcarddetect PRIVATE BRIVAN_BUILDING_KIT)
brivan_warnings(brivan_idcarddetect)

add_library(brivan_kit_objects OBJECT ${BRIVAN_KIT_CXX})
target_include_directories(brivan_kit_objects PUBLIC
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/verification/IDCardDetect>
  $<BUILD_INTERFACE:${BRIVAN_GENERATED_DIR}/include>)
target_link_libraries(brivan_kit_objects PUBLIC brivan_platform nlohmann_json::nlohmann_json)
target_compile_definitions(brivan_kit_objects PRIVATE BRIVAN_BUILDING_KIT)
set_target_properties(brivan_kit_objects PROPERTIES
  CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
brivan_warnings(brivan_kit_objects)

# The shared library hosts link: only what is marked BRIVAN_EXPORT is visible.
add_library(BrivanKit SHARED $<TARGET_OBJECTS:brivan_kit_objects>)
target_link_libraries(BrivanKit PUBLIC brivan_platform nlohmann_json::nlohmann_json
                                PRIVATE -Wl,--whole-archive brivan_idcarddetect -Wl,--no-whole-archive)
target_include_directories(BrivanKit PUBLIC
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/verification/IDCardDetect>
  $<BUILD_INTERFACE:${BRIVAN_GENERATED_DIR}/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/BrivanKit>)
set_target_properties(BrivanKit PROPERTIES
  VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
  CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
add_dependencies(BrivanKit brivan_resources)

# The same objects as a static library, so tests reach the kit's inner classes.
add_library(BrivanKit_static STATIC $<TARGET_OBJECTS:brivan_kit_objects>)
target_link_libraries(BrivanKit_static PUBLIC brivan_kit_objects brivan_idcarddetect)
add_dependencies(BrivanKit_static brivan_resources)

# Installation and the package files a host project finds.
include(CMakePackageConfigHelpers)
install(TARGETS BrivanKit brivan_platform EXPORT BrivanKitTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/kit ${PROJECT_SOURCE_DIR}/card_opening ${PROJECT_SOURCE_DIR}/verification
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/BrivanKit FILES_MATCHING PATTERN "*.h")
install(FILES ${BRIVAN_GENERATED_DIR}/include/BrivanKitVersionConfig.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/BrivanKit)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform/include/platform
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${BRIVAN_KIT_BUNDLE_DIR} DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(EXPORT BrivanKitTargets NAMESPACE BrivanKit::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/BrivanKit)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/BrivanKitConfig.cmake.in
  ${CMAKE_BINARY_DIR}/BrivanKitConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/BrivanKit)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/BrivanKitConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/BrivanKitConfig.cmake ${CMAKE_BINARY_DIR}/BrivanKitConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/BrivanKit)
# The pkg-config file finds its prefix from where it lies, so that it holds for any install prefix
# (cmake --install --prefix ... included).
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  message(FATAL_ERROR "the pkg-config file needs relative library and include folders")
endif()
file(RELATIVE_PATH BRIVAN_PC_PREFIX_FROM_PCDIR /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(${PROJECT_SOURCE_DIR}/cmake/brivankit.pc.in ${CMAKE_BINARY_DIR}/brivankit.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/brivankit.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
