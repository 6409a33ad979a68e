// Interface language. The pages are written in Portuguese; the English
// table comes later, so for now every text stays as it is.
(function () {
  'use strict';
  window.zavIdioma = Object.freeze({ traduzir: (texto) => texto, idioma: () => 'pt' });
})();
