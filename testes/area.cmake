# A file through the clipboard's native path, beside a local copy.
add_executable(telvo_area_bench ${CMAKE_CURRENT_LIST_DIR}/area/bench_area.cpp)
target_link_libraries(telvo_area_bench PRIVATE telvo_area telvo_arquivo telvo_plataforma_tela)
