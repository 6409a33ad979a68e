# The web-view host on Qt 6 WebEngine (plataforma/visao.h).
find_package(Qt6 COMPONENTS Core Gui Widgets Network WebEngineCore WebEngineWidgets WebChannel)
find_package(X11)
if(Qt6WebEngineWidgets_FOUND AND X11_Xi_FOUND)
  # The page-side script is compiled in as a string.
  set(_ponte_js ${CMAKE_CURRENT_LIST_DIR}/visao_qt_ponte.js)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_ponte_js})
  file(READ ${_ponte_js} TELVO_SCRIPT_PONTE)
  file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/visao_qt_ponte_js.cpp CONTENT
    "namespace plataforma {\nextern const char* const kScriptPonteQt;\nconst char* const kScriptPonteQt = R\"JS(@TELVO_SCRIPT_PONTE@)JS\";\n}\n"
    @ONLY)

  add_library(telvo_plataforma_visao STATIC
    ${CMAKE_CURRENT_LIST_DIR}/visao_qt.cpp
    ${CMAKE_CURRENT_LIST_DIR}/visao_qt_servidor.cpp
    ${CMAKE_CURRENT_LIST_DIR}/visao_qt_teclas.cpp
    ${CMAKE_CURRENT_LIST_DIR}/visao_qt_capturas.cpp
    ${CMAKE_CURRENT_LIST_DIR}/dialogo_qt.cpp
    ${CMAKE_CURRENT_LIST_DIR}/visao_qt_canal.h
    ${CMAKE_CURRENT_BINARY_DIR}/visao_qt_ponte_js.cpp)
  set_target_properties(telvo_plataforma_visao PROPERTIES AUTOMOC ON)
  target_include_directories(telvo_plataforma_visao PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(telvo_plataforma_visao
    PUBLIC telvo_plataforma telvo_comum
    PRIVATE Qt6::Widgets Qt6::Network Qt6::WebEngineCore Qt6::WebEngineWidgets Qt6::WebChannel
            OpenSSL::Crypto X11::X11 X11::Xi)
else()
  message(WARNING "Qt 6 WebEngine or XInput missing: no telvo_plataforma_visao")
endif()
