// A duration in milliseconds and in words: a module of the application,
// in a directory of its own, loaded by a relative path.
'use strict';

const ms = require('ms');

function describe(given) {
  const milliseconds = /^\d+$/.test(given) ? Number(given) : ms(given);
  if (milliseconds === undefined) return undefined;
  return { given, milliseconds, words: ms(milliseconds, { long: true }) };
}

module.exports = { describe };
