kivo_fuzz(NAME fuzz_tree_decoder SOURCES ${CMAKE_CURRENT_LIST_DIR}/tree_decoder.cpp DEPS kivo_tree)
