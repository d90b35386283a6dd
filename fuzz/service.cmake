kivo_fuzz(NAME fuzz_service_request SOURCES ${CMAKE_CURRENT_LIST_DIR}/service_request.cpp DEPS kivo_service_core)
kivo_fuzz(NAME fuzz_email_list SOURCES ${CMAKE_CURRENT_LIST_DIR}/email_list.cpp DEPS kivo_transfer)
