# The real window under X: a test host that opens test pages through
# janela::MostrarJanela, the tests that drive it, and the window-open
# benchmark. Tests skip themselves without $DISPLAY.
if(TARGET telvo_janela)
  telvo_embutir_pasta(telvo_janela_paginas_teste ${CMAKE_CURRENT_LIST_DIR}/janela/paginas
                      "testes::PaginasDeTeste")

  add_executable(telvo_janela_host ${CMAKE_CURRENT_LIST_DIR}/janela/host.cpp)
  find_package(Qt6 COMPONENTS Gui REQUIRED)
  target_link_libraries(telvo_janela_host PRIVATE telvo_janela telvo_config
    telvo_janela_paginas_teste Qt6::Gui)

  telvo_testes(telvo_janela_janela_testes
    FONTES ${CMAKE_CURRENT_LIST_DIR}/janela/janela_teste.cpp
           ${CMAKE_CURRENT_LIST_DIR}/janela/processo.cpp
    LIBS telvo_comum
    PROPRIEDADES RUN_SERIAL TRUE TIMEOUT 120)
  target_compile_definitions(telvo_janela_janela_testes PRIVATE
    TELVO_JANELA_HOST="$<TARGET_FILE:telvo_janela_host>")
  add_dependencies(telvo_janela_janela_testes telvo_janela_host)

  add_executable(telvo_janela_bench ${CMAKE_CURRENT_LIST_DIR}/janela/janela_bench.cpp
    ${CMAKE_CURRENT_LIST_DIR}/janela/processo.cpp)
  target_link_libraries(telvo_janela_bench PRIVATE telvo_comum)
  target_compile_definitions(telvo_janela_bench PRIVATE
    TELVO_JANELA_HOST="$<TARGET_FILE:telvo_janela_host>")
  add_dependencies(telvo_janela_bench telvo_janela_host)
endif()

