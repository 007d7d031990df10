#!/usr/bin/env node
// uptime-report [DURATION...]: each duration ("90s", "2 days", or
// milliseconds) in milliseconds and in words, through the npm package ms,
// with the Node.js version, where the program runs from, and what a child
// started with child_process.fork (the same node, by process.execPath)
// answers.
'use strict';

const { fork } = require('child_process');
const path = require('path');
const ms = require('ms');
const { describe } = require('./lib/words');

if (process.argv[2] === '--forked-child') {
  process.send({ node: path.basename(process.execPath), words: ms(60000, { long: true }) });
  process.exit(0);
}

const durations = process.argv.length > 2 ? process.argv.slice(2) : ['90s', '2 days', '3600000'];
const report = {
  node: process.versions.node,
  directory: __dirname,
  durations: durations.map((given) => {
    const described = describe(given);
    if (described === undefined) {
      console.error(`uptime-report: not a duration: ${given}`);
      process.exit(2);
    }
    return described;
  }),
};
const child = fork(__filename, ['--forked-child']);
child.on('message', (answer) => {
  report.forked = answer;
  console.log(JSON.stringify(report, null, 2));
});
child.on('error', (error) => {
  console.error(`uptime-report: fork failed: ${error.message}`);
  process.exit(3);
});
