// The session's file window. Not in this version: the engine's `arquivos`
// stays unused.
(function () {
  'use strict';
})();
