// The relay's TLS stream is the servers' shared one.
#pragma once
#include "servidores_comum/tls_leve.h"

namespace servidor_rele {
using servidores_comum::TLSLeve;
}  // namespace servidor_rele
