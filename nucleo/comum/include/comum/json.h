// JSON: nlohmann's json for values, plus the program's reading rules.
//  - Lenient reading (the default): unknown keys ignored, key names matched
//    without regard to letter case (`Campo`).
//  - Strict reading (`LerObjetoEstrito`): one object, each top-level key once
//    and matching a pattern, nothing but white space after the closing brace.
//  - Every reader first refuses a NUL byte anywhere (the parser would take it
//    as the end of the text and ignore what follows) and arrays and objects
//    nested deeper than kProfundidadeMaximaJSON, before any value is built:
//    copying or walking a parsed value recurses once per level.
//  - Writing (`EscreverJSON`): members in insertion order (ordered_json),
//    "<", ">", "&", U+2028 and U+2029 escaped as \u00XX / \u2028 / \u2029.
#pragma once
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "comum/erro.h"

namespace comum {

using Json = nlohmann::json;
using JsonOrdenado = nlohmann::ordered_json;

// Deepest nesting of arrays and objects read (the outermost one is level 1).
inline constexpr int kProfundidadeMaximaJSON = 64;

// The checks every reader makes before parsing: no NUL byte, nesting no
// deeper than kProfundidadeMaximaJSON. Errors:
//   "JSON inválido: byte nulo na posição %d"
//   "JSON inválido: aninhamento além de %d níveis na posição %d"
Erro ConferirTextoJSON(std::string_view texto);

// Parses any JSON text; the error text is the parser's message.
Resultado<Json> LerJSON(std::string_view texto);
// Member of an object by name, letter case ignored (exact match preferred);
// nullptr when absent or when `obj` is not an object.
const Json* Campo(const Json& obj, std::string_view nome);
// Lenient typed getters: the value when present and of that type.
std::optional<std::string> CampoTexto(const Json& obj, std::string_view nome);
std::optional<int64_t> CampoInteiro(const Json& obj, std::string_view nome);
std::optional<bool> CampoBool(const Json& obj, std::string_view nome);

// Strict object reading. `padraoChave` is a full-match RE2 pattern each
// top-level key must match; a leading byte order mark is refused. Errors (callers wrap):
//   "JSON inválido: ..."  "chave repetida: %q"  "chave inválida: %q"
//   "não é um objeto JSON"
Resultado<Json> LerObjetoEstrito(std::string_view texto, std::string_view padraoChave);

std::string EscreverJSON(const JsonOrdenado& valor);
std::string EscreverJSON(const Json& valor);

}  // namespace comum
