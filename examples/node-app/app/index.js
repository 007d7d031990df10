// uptime-report [DURATION...]: each duration ("90s", "2 days", or
// milliseconds) in milliseconds and in words, through the npm package ms,
// with the Node.js version and where the program runs from.
'use strict';

const ms = require('ms');

const durations = process.argv.length > 2 ? process.argv.slice(2) : ['90s', '2 days', '3600000'];
const report = {
  node: process.versions.node,
  directory: __dirname,
  durations: durations.map((given) => {
    const milliseconds = /^\d+$/.test(given) ? Number(given) : ms(given);
    if (milliseconds === undefined) {
      console.error(`uptime-report: not a duration: ${given}`);
      process.exit(2);
    }
    return { given, milliseconds, words: ms(milliseconds, { long: true }) };
  }),
};
console.log(JSON.stringify(report, null, 2));
