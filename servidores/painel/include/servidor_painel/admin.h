// The panel's admin commands (run on the panel's machine, on its database;
// the server may be running):
//   usuario novo USUARIO [NOME]        password from the first line of stdin;
//                                      prints the authenticator's secret and link
//   usuario codigo USUARIO             the current authenticator code (development)
//   dispositivo listar [USUARIO]
//   dispositivo aprovar USUARIO IMP    "pendente" -> "ativo"
//   dispositivo desafio USUARIO        a registration link (single use, expires)
//   maquina nova ID NOME [CLIENTE]     adds or renames a catalogue machine
//   maquina listar
#pragma once
#include <cstdio>
#include <string>
#include <vector>

#include "comum/relogio.h"
#include "servidor_painel/ajustes.h"
#include "servidor_painel/banco.h"

namespace servidor_painel {

// Runs one command; what it prints goes to `saida`, errors to `erros`.
// Returns the exit code (0 done, 1 refused or failed, 2 wrong usage).
int RodarAdmin(const Ajustes& a, Banco& banco, const std::vector<std::string>& args, std::FILE* entrada,
               std::FILE* saida, std::FILE* erros, comum::Relogio& relogio);

}  // namespace servidor_painel
