# The privacy curtain on X11: cover windows, XInput2 device switching, the
# watchdog process and the state file.
find_package(X11 REQUIRED)
add_library(telvo_plataforma_cortina STATIC
  ${CMAKE_CURRENT_LIST_DIR}/cortina/cortina_x11.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cortina/dispositivos_xi.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cortina/vigia_cortina.cpp)
target_include_directories(telvo_plataforma_cortina PRIVATE ${CMAKE_CURRENT_LIST_DIR}/tela)
target_link_libraries(telvo_plataforma_cortina PUBLIC telvo_plataforma telvo_tela
  PRIVATE X11::X11 X11::Xi X11::Xfixes X11::Xrandr X11::Xcomposite X11::Xext Threads::Threads)

telvo_testes(telvo_plataforma_cortina_testes
  FONTES ${CMAKE_CURRENT_LIST_DIR}/cortina/cortina_x11_teste.cpp
  LIBS telvo_plataforma_cortina telvo_plataforma_tela telvo_tela X11::X11 X11::Xi)
target_include_directories(telvo_plataforma_cortina_testes PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/cortina ${CMAKE_CURRENT_LIST_DIR}/tela)

# The end-to-end tests' eye on the machine's own screen and devices.
add_executable(telvo_cortina_olho ${CMAKE_CURRENT_LIST_DIR}/cortina/olho_x11.cpp)
target_link_libraries(telvo_cortina_olho PRIVATE telvo_plataforma_cortina X11::X11)
