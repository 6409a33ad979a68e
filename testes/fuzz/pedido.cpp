// The page bridge's request reader, and the checks it relies on. A request
// that passes has a known name, an id when it needs one, and fits the size
// limits.
#include "apoio.h"
#include "ponte/pedido.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t n) {
  std::string_view texto = fuzz::Texto(dados, n);
  auto p = ponte::lerPedido(texto);
  if (p) {
    FUZZ_EXIGIR(texto.size() <= ponte::kMaximoPedidoGrande);
    FUZZ_EXIGIR(!p->pedido.empty());
    FUZZ_EXIGIR(!ponte::precisaDeId(p->pedido) || p->id >= 1);
    FUZZ_EXIGIR(p->dados.is_null() || p->dados.is_object());
    for (const auto& item : p->itens) FUZZ_EXIGIR(ponte::relValido(item.rel));
  }
  (void)ponte::relValido(texto);
  return 0;
}
