kivo_fuzz(NAME fuzz_net_packets SOURCES ${CMAKE_CURRENT_LIST_DIR}/net_packets.cpp DEPS kivo_net)
# The path messages' decoder, behind a signature the target makes for each input.
kivo_fuzz(NAME fuzz_path_messages SOURCES ${CMAKE_CURRENT_LIST_DIR}/path_messages.cpp DEPS kivo_net)
