// The desktop services of one released session on this machine, behind the
// agent's ServicosDesktop: the video helper and its pump, the audio control,
// input onto the desktop and the three watchers.
//
//   "entrada" / actions --> entrada::Config --> tela::Tela --> the desktop
//   zav-video --> video::Pump --> enviarQuadro        (RodarVideo, session task)
//   zav-video --audio --> ControleAudio --> enviarAudio (on the technician's ask)
//   monitors (always), clipboard (mexer + area), pointer (mexer) --> control
//   mexer: privacy curtain ("acao_privacidade"), restart, shut down and
//          switch user; "tela_segura" tells whether the curtain can be had
//
// A desktop that cannot be opened (no display) leaves the session without
// input and watchers; a helper that does not start leaves it without image.
#pragma once
#include <memory>

#include "agente/agente.h"

namespace servicos {

std::unique_ptr<agente::ServicosDesktop> Novos(const agente::ContextoSessao& cs);

// At the agent's start: turns back on what a curtain of a process that
// crashed left off (the local input devices).
void RestaurarSobras();

}  // namespace servicos
