// The dial panel of a session opened by ID (distributable edition). Until it
// exists, a dial answer that is not a ticket is shown by the session road as
// its state line.
(function () {
  'use strict';
})();
