kivo_fuzz(NAME fuzz_bytes_slice SOURCES ${CMAKE_CURRENT_LIST_DIR}/bytes_slice.cpp DEPS kivo_base)
