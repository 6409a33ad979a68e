# The main window end to end: a tool that closes a window the way a window
# manager does (WM_DELETE_WINDOW), for the browser test that drives telvo2.
add_executable(telvo_fechar_janela ${CMAKE_CURRENT_LIST_DIR}/principal/fechar_janela.cpp)
target_link_libraries(telvo_fechar_janela PRIVATE X11::X11)

# This user's device key, for ferramentas/rodar.sh --demonstracao and the
# tests that ask for tickets naming it.
if(TARGET telvo_chaves)
  add_executable(telvo_chave_dispositivo ${CMAKE_CURRENT_LIST_DIR}/principal/chave_dispositivo.cpp)
  target_link_libraries(telvo_chave_dispositivo PRIVATE telvo_chaves telvo_comum)
endif()
