// The session through the relay alone (tickets without the protected road).
// This version does not run it: such a ticket gets a clear refusal, and an
// engine published by the protected road is left alone.
(function () {
  'use strict';
  if (window.zavEstrada) return;
  document.addEventListener('DOMContentLoaded', () => {
    if (window.zavEstrada) return;
    const estado = document.getElementById('estado');
    if (estado) estado.textContent = 'recusado: esta versão do Telvo só abre sessões com a proteção ponta a ponta';
    const ponto = document.getElementById('ponto');
    if (ponto) ponto.className = 'pt mau';
  });
})();
