// Changing the settings from the main window: the checks of each key, the
// permanent password's rules and the distributable edition's one-time
// password.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "ajustes/configuracao.h"
#include "comum/erro.h"
#include "comum/json.h"

namespace ajustes {

// Applies every key of `dados` (a JSON object) to a copy of `c`; the first
// error ends the call and `c` stays unchanged. `temSenha`: a permanent
// password is stored and opens ("só com senha" needs one).
comum::Erro aplicar(configuracao& c, const comum::Json& dados, bool distribuivel, bool temSenha);

// The ID list as the page sends it: a list of 9-digit IDs, at most 200;
// duplicates dropped, first occurrence and order kept.
comum::Resultado<std::vector<std::string>> conferirListaIDs(const comum::Json& valor);

// 8 to 128 characters of valid UTF-8, not the one-time format, no control
// character, not one character repeated.
comum::Erro conferirSenhaPermanente(std::string_view s);

// The one-time password: "xxxx-xxxx" over 31 characters without 0, 1, i, l, o.
inline constexpr std::string_view kAlfabetoSenhaUnica = "23456789abcdefghjkmnpqrstuvwxyz";
comum::Resultado<std::string> GerarSenhaUnica();
// In lower case, the one-time format.
bool EhSenhaUnica(std::string_view s);

}  // namespace ajustes
