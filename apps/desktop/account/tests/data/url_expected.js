// Reads a JSON array of [input, base] pairs (base may be null) from the file named on the command
// line and prints, for each, Node's href or null when Node refuses it.
"use strict";
const fs = require("fs");
const cases = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
const out = cases.map(([input, base]) => {
  try {
    return base === null ? new URL(input).href : new URL(input, base).href;
  } catch (e) {
    return null;
  }
});
process.stdout.write(JSON.stringify(out));
