# Time from an "entrada" message reaching the agent to the event reaching the
# X server (seen by a recording client). A command, not a test:
#   DISPLAY=:N build/testes/telvo_bench_entrada [moves]
add_executable(telvo_bench_entrada ${CMAKE_CURRENT_LIST_DIR}/entrada/bench_entrada.cpp)
target_include_directories(telvo_bench_entrada PRIVATE ${CMAKE_SOURCE_DIR}/plataforma/linux/tela)
target_link_libraries(telvo_bench_entrada PRIVATE telvo_entrada telvo_plataforma_tela X11::X11)

# The recording X client of the agent's end-to-end tests (see the file).
add_executable(telvo_gravador_x ${CMAKE_CURRENT_LIST_DIR}/entrada/gravador.cpp)
target_include_directories(telvo_gravador_x PRIVATE ${CMAKE_SOURCE_DIR}/plataforma/linux/tela)
target_link_libraries(telvo_gravador_x PRIVATE telvo_comum X11::X11 X11::Xrandr)
