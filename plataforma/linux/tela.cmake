# The desktop on X11: XTest input, XRandR monitors, the CLIPBOARD selection,
# the session lock.
find_package(X11 REQUIRED)
add_library(telvo_plataforma_tela STATIC
  ${CMAKE_CURRENT_LIST_DIR}/tela/tela_x11.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tela/teclas_x11.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tela/area_x11.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tela/area_pasta.cpp)
target_link_libraries(telvo_plataforma_tela PUBLIC telvo_plataforma
  PRIVATE telvo_plataforma_sessao X11::X11 X11::Xtst X11::Xrandr X11::Xfixes Threads::Threads)

telvo_testes(telvo_plataforma_tela_testes
  FONTES ${CMAKE_CURRENT_LIST_DIR}/tela/tela_x11_teste.cpp
  LIBS telvo_plataforma_tela telvo_tela X11::X11)
