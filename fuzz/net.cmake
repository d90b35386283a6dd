kivo_fuzz(NAME fuzz_net_packets SOURCES ${CMAKE_CURRENT_LIST_DIR}/net_packets.cpp DEPS kivo_net)
