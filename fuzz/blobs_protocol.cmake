# The serving side's reading of a request from a stream.
kivo_fuzz(NAME fuzz_read_request SOURCES ${CMAKE_CURRENT_LIST_DIR}/read_request.cpp DEPS kivo_blobs)
# The serving side's dispatch of one request stream.
kivo_fuzz(NAME fuzz_provider_dispatch SOURCES ${CMAKE_CURRENT_LIST_DIR}/provider_dispatch.cpp DEPS kivo_blobs)
