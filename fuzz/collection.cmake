# The metadata blob of a collection, as a downloaded collection delivers it.
kivo_fuzz(NAME fuzz_collection SOURCES ${CMAKE_CURRENT_LIST_DIR}/collection.cpp DEPS kivo_blobs)
