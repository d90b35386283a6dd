# One target per decoder of bytes that can come from a peer or from disk.
foreach(name compact_values range_spec ticket bitfield entry_state)
  kivo_fuzz(NAME fuzz_${name} SOURCES ${CMAKE_CURRENT_LIST_DIR}/${name}.cpp DEPS kivo_blobs)
endforeach()
