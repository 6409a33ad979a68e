# The relay end to end: the real telvo-rele process on loopback, and the load
# command (telvo-rele-carga, not a test).
find_package(Boost 1.74 REQUIRED)
telvo_testes(telvo_rele_ponta_a_ponta
  FONTES ${CMAKE_CURRENT_LIST_DIR}/rele/rele_teste.cpp
  LIBS telvo_rele telvo_estrada telvo_link telvo_comum telvo_servidores_comum Boost::boost OpenSSL::SSL
    OpenSSL::Crypto Threads::Threads
  PROPRIEDADES TIMEOUT 120)
target_include_directories(telvo_rele_ponta_a_ponta PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/rele ${CMAKE_CURRENT_LIST_DIR}/../servidores/rele/testes
  ${CMAKE_CURRENT_LIST_DIR}/../servidores/rele/src)
target_compile_definitions(telvo_rele_ponta_a_ponta PRIVATE
  TELVO_RELE_EXE="$<TARGET_FILE:telvo-rele>" TELVO_CA_DEV_DIR="${TELVO_CA_DEV_DIR}")
add_dependencies(telvo_rele_ponta_a_ponta telvo-rele)

add_executable(telvo-rele-carga ${CMAKE_CURRENT_LIST_DIR}/rele/carga.cpp)
target_include_directories(telvo-rele-carga PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/rele ${CMAKE_CURRENT_LIST_DIR}/../servidores/rele/testes
  ${CMAKE_CURRENT_LIST_DIR}/../servidores/rele/src)
target_link_libraries(telvo-rele-carga PRIVATE telvo_estrada telvo_link telvo_comum telvo_servidores_comum Boost::boost
  OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
target_compile_definitions(telvo-rele-carga PRIVATE
  TELVO_RELE_EXE="$<TARGET_FILE:telvo-rele>" TELVO_CA_DEV_DIR="${TELVO_CA_DEV_DIR}")
add_dependencies(telvo-rele-carga telvo-rele)

# The machine end of the relay-only path, for the session page's relay
# engine tests: captures an X screen and sends tiles or VP8 frames.
pkg_check_modules(GST_MAQUINA_V1 IMPORTED_TARGET gstreamer-1.0 gstreamer-app-1.0)
if(GST_MAQUINA_V1_FOUND)
  add_executable(telvo_maquina_v1 ${CMAKE_CURRENT_LIST_DIR}/rele/maquina_v1.cpp)
  target_include_directories(telvo_maquina_v1 PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../servidores/rele/testes)
  target_link_libraries(telvo_maquina_v1 PRIVATE telvo_rele telvo_estrada telvo_link telvo_comum
    PkgConfig::GST_MAQUINA_V1 Threads::Threads)
endif()
