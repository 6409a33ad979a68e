# Video helper: the manager against real processes, zav-video under Xvfb,
# and the benchmark command.
add_executable(zav-video-falso ${CMAKE_CURRENT_LIST_DIR}/video/ajudante_falso.cpp)
target_link_libraries(zav-video-falso PRIVATE telvo_video_protocolo)

telvo_testes(telvo_video_processo_testes
  FONTES ${CMAKE_CURRENT_LIST_DIR}/video/processo_teste.cpp
  LIBS telvo_video)
target_compile_definitions(telvo_video_processo_testes PRIVATE
  TELVO_AJUDANTE_FALSO="$<TARGET_FILE:zav-video-falso>")
add_dependencies(telvo_video_processo_testes zav-video-falso)

if(TARGET zav-video)
  pkg_check_modules(VIDEO_TESTE_LIBS IMPORTED_TARGET vpx opus x11)
  telvo_testes(telvo_video_ajudante_testes
    FONTES ${CMAKE_CURRENT_LIST_DIR}/video/ajudante_x_teste.cpp
    LIBS telvo_video PkgConfig::VIDEO_TESTE_LIBS
    PROPRIEDADES RUN_SERIAL TRUE)
  target_compile_definitions(telvo_video_ajudante_testes PRIVATE
    TELVO_ZAV_VIDEO="$<TARGET_FILE:zav-video>")
  add_dependencies(telvo_video_ajudante_testes zav-video)

  # The encoder on frames made in memory (rate per window, key-frame bound).
  telvo_testes(telvo_video_codificador_testes
    FONTES ${CMAKE_CURRENT_LIST_DIR}/video/codificador_teste.cpp
    LIBS telvo_ajudante_midia)

  # Figures: capture + encode frames a second, change-to-packet latency and
  # the cost of a still screen. Needs $DISPLAY of at least 1920x1080.
  telvo_benchmark(zav_video_bench
    FONTES ${CMAKE_CURRENT_LIST_DIR}/video/bench_video.cpp
    LIBS telvo_video telvo_ajudante_midia PkgConfig::VIDEO_TESTE_LIBS)
  target_compile_definitions(zav_video_bench PRIVATE
    TELVO_ZAV_VIDEO="$<TARGET_FILE:zav-video>")
  add_dependencies(zav_video_bench zav-video)
endif()
