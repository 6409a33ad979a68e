# The file operations of nucleo/arquivo on Linux (POSIX *at calls).
add_library(telvo_plataforma_arquivo STATIC ${CMAKE_CURRENT_LIST_DIR}/arquivo_linux.cpp)
target_include_directories(telvo_plataforma_arquivo PUBLIC ${CMAKE_SOURCE_DIR}/nucleo/arquivo/include)
target_link_libraries(telvo_plataforma_arquivo PUBLIC telvo_comum telvo_arquivo)
