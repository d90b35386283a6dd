kivo_fuzz(NAME fuzz_base32_decode SOURCES ${CMAKE_CURRENT_LIST_DIR}/base32_decode.cpp DEPS kivo_base)
kivo_fuzz(NAME fuzz_hex_decode SOURCES ${CMAKE_CURRENT_LIST_DIR}/hex_decode.cpp DEPS kivo_base)
