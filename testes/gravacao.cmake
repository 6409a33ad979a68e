# Session recording: telvo_conferir_webm decodes a recorded WebM with
# GStreamer and prints what it holds (for the recording's end-to-end test);
# telvo_foto_x takes a PNG of an X screen (native dialogs the page cannot see).
pkg_check_modules(GST_CONFERIR IMPORTED_TARGET gstreamer-1.0 gstreamer-app-1.0)
if(GST_CONFERIR_FOUND)
  add_executable(telvo_conferir_webm ${CMAKE_CURRENT_LIST_DIR}/gravacao/conferir_webm.cpp)
  target_link_libraries(telvo_conferir_webm PRIVATE PkgConfig::GST_CONFERIR)
  add_executable(telvo_foto_x ${CMAKE_CURRENT_LIST_DIR}/gravacao/foto_x.cpp)
  target_link_libraries(telvo_foto_x PRIVATE PkgConfig::GST_CONFERIR)
endif()
