# The status and saved-state readers: `readers status|saved` runs them over lines of standard
# input, for comparing them with other implementations; and their fuzz targets, built from the
# readers' own sources (the status target also from the menu model's and the tray's label
# function's, whose output it checks).

add_executable(readers ${CMAKE_SOURCE_DIR}/tools/readers/main.cpp)
target_link_libraries(readers PRIVATE velmora_core)
target_include_directories(readers PRIVATE ${CMAKE_SOURCE_DIR}/tools)
velmora_target_flags(readers)

if(VELMORA_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  velmora_fuzz(saved_fuzz SOURCES src/core/types_json.cpp src/kit/json.cpp)
  velmora_fuzz(status_fuzz
    SOURCES src/core/types_json.cpp src/kit/json.cpp src/core/model.cpp src/core/types.cpp
            src/shell/menu_text.cpp src/kit/text.cpp
    LIBS PkgConfig::ICU)
endif()
