kivo_fuzz(NAME fuzz_relay_frames
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay_frames.cpp ${PROJECT_SOURCE_DIR}/net/relay/frames.cpp
  DEPS kivo_base Boost::headers)
target_include_directories(fuzz_relay_frames PRIVATE ${PROJECT_SOURCE_DIR})
