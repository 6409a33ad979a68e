# ID service: both clients against the real telvo-id on loopback, canned
# answers for the clients' edge cases, and the load benchmark.
find_package(Boost 1.74 REQUIRED)

telvo_testes(telvo_id_e2e_testes
  FONTES ${CMAKE_CURRENT_LIST_DIR}/id/clientes_teste.cpp
         ${CMAKE_CURRENT_LIST_DIR}/id/enlatado_teste.cpp
  LIBS telvo_nahora telvo_idfixo telvo_https telvo_servidor_id telvo_estrada telvo_link telvo_config)
target_compile_definitions(telvo_id_e2e_testes PRIVATE
  TELVO_ID_BINARIO="$<TARGET_FILE:telvo-id>")
add_dependencies(telvo_id_e2e_testes telvo-id)

# Load figures (a command, not a test): telvo_id_carga; TELVO_CARGA_N sets the
# number of concurrent long polls (10,000 by default).
telvo_benchmark(telvo_id_carga
  FONTES ${CMAKE_CURRENT_LIST_DIR}/id/carga.cpp
  LIBS telvo_comum telvo_config Boost::boost OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
target_compile_definitions(telvo_id_carga PRIVATE
  TELVO_ID_BINARIO="$<TARGET_FILE:telvo-id>")
add_dependencies(telvo_id_carga telvo-id)

# Several telvo-id nodes on one PostgreSQL (a private cluster per test, see
# id/postgres.h): the shared state, dials across nodes, and the real agent
# and relay across a node's death.
if(TARGET telvo-agente-teste AND TARGET telvo-rele)
  telvo_testes(telvo_id_frota_testes
    FONTES ${CMAKE_CURRENT_LIST_DIR}/id/frota_teste.cpp
    LIBS telvo_nahora telvo_idfixo telvo_https telvo_rele telvo_servidor_id telvo_config)
  target_compile_definitions(telvo_id_frota_testes PRIVATE
    TELVO_ID_BINARIO="$<TARGET_FILE:telvo-id>"
    TELVO_RELE_BINARIO="$<TARGET_FILE:telvo-rele>"
    TELVO_AGENTE_BINARIO="$<TARGET_FILE:telvo-agente-teste>")
  add_dependencies(telvo_id_frota_testes telvo-id telvo-rele telvo-agente-teste)
endif()
