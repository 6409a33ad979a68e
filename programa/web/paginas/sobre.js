// The about box and the licences. Not in this version.
(function () {
  'use strict';
})();
