# Session actions (restart, shut down, switch user, lock) through logind on
# the system bus, with GDBus.
pkg_check_modules(TELVO_GIO REQUIRED IMPORTED_TARGET gio-2.0)
add_library(telvo_plataforma_sessao STATIC
  ${CMAKE_CURRENT_LIST_DIR}/sessao/acoes_logind.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tela/travar_linux.cpp)
target_include_directories(telvo_plataforma_sessao PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/sessao ${CMAKE_CURRENT_LIST_DIR}/tela)
target_link_libraries(telvo_plataforma_sessao PUBLIC telvo_plataforma PRIVATE PkgConfig::TELVO_GIO)

# A stand-in logind for the tests, on a private bus.
add_executable(telvo_logind_falso ${CMAKE_CURRENT_LIST_DIR}/sessao/logind_falso.cpp)
target_link_libraries(telvo_logind_falso PRIVATE PkgConfig::TELVO_GIO)

telvo_testes(telvo_plataforma_sessao_testes
  FONTES ${CMAKE_CURRENT_LIST_DIR}/sessao/acoes_logind_teste.cpp
  LIBS telvo_plataforma_sessao)
target_compile_definitions(telvo_plataforma_sessao_testes PRIVATE
  TELVO_LOGIND_FALSO="$<TARGET_FILE:telvo_logind_falso>")
add_dependencies(telvo_plataforma_sessao_testes telvo_logind_falso)
