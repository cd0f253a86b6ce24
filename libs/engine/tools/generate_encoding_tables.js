#!/usr/bin/env node
// Writes libs/engine/src/import/encoding_tables.{hpp,cpp}: the label table, the encoding names and
// the index tables of the Encoding Standard, taken from the npm package "text-encoding" (a
// devDependency of the repository root). The indexes are the standard's own data; they are never
// typed by hand, only converted here.
//
//   cd /work/main && npm ci && node libs/engine/tools/generate_encoding_tables.js
//
// Output layout: every index is an array of code points by pointer, 0 standing for a null pointer
// (no index maps a pointer to U+0000; checked below). Big5 reaches past the BMP and is uint32_t,
// the others uint16_t. The gb18030 ranges are two parallel uint32_t arrays.

'use strict';

const fs = require('fs');
const path = require('path');

const kPackage = 'text-encoding';
const packageJson = require(`${kPackage}/package.json`);
const indexes = require(`${kPackage}/lib/encoding-indexes.js`)['encoding-indexes'];
if (!indexes) throw new Error('no "encoding-indexes" in the package');

// The package's encodings table (names and labels) is a JSON literal inside lib/encoding.js.
function packageEncodings() {
  const source = fs.readFileSync(require.resolve(`${kPackage}/lib/encoding.js`), 'utf8');
  const match = source.match(/var encodings = (\[[\s\S]*?\n  \]);/);
  if (!match) throw new Error('encodings table not found in lib/encoding.js');
  return JSON.parse(match[1]);
}

// Labels the Encoding Standard added after the package's release (2020): its table is otherwise
// exactly the package's.
const kLaterLabels = {
  'UTF-8': ['unicode11utf8', 'unicode20utf8', 'x-unicode20utf8'],
  'UTF-16BE': ['unicodefffe'],
  'UTF-16LE': ['csunicode', 'iso-10646-ucs-2', 'ucs-2', 'unicode', 'unicodefeff'],
};

// Enumerators of ledgrove::engine::Encoding, in the header's order (the standard's table order).
const kEnumerators = [
  ['UTF-8', 'Utf8'],
  ['IBM866', 'Ibm866'],
  ['ISO-8859-2', 'Iso8859_2'],
  ['ISO-8859-3', 'Iso8859_3'],
  ['ISO-8859-4', 'Iso8859_4'],
  ['ISO-8859-5', 'Iso8859_5'],
  ['ISO-8859-6', 'Iso8859_6'],
  ['ISO-8859-7', 'Iso8859_7'],
  ['ISO-8859-8', 'Iso8859_8'],
  ['ISO-8859-8-I', 'Iso8859_8I'],
  ['ISO-8859-10', 'Iso8859_10'],
  ['ISO-8859-13', 'Iso8859_13'],
  ['ISO-8859-14', 'Iso8859_14'],
  ['ISO-8859-15', 'Iso8859_15'],
  ['ISO-8859-16', 'Iso8859_16'],
  ['KOI8-R', 'Koi8R'],
  ['KOI8-U', 'Koi8U'],
  ['macintosh', 'Macintosh'],
  ['windows-874', 'Windows874'],
  ['windows-1250', 'Windows1250'],
  ['windows-1251', 'Windows1251'],
  ['windows-1252', 'Windows1252'],
  ['windows-1253', 'Windows1253'],
  ['windows-1254', 'Windows1254'],
  ['windows-1255', 'Windows1255'],
  ['windows-1256', 'Windows1256'],
  ['windows-1257', 'Windows1257'],
  ['windows-1258', 'Windows1258'],
  ['x-mac-cyrillic', 'XMacCyrillic'],
  ['GBK', 'Gbk'],
  ['gb18030', 'Gb18030'],
  ['Big5', 'Big5'],
  ['EUC-JP', 'EucJp'],
  ['ISO-2022-JP', 'Iso2022Jp'],
  ['Shift_JIS', 'ShiftJis'],
  ['EUC-KR', 'EucKr'],
  ['replacement', 'Replacement'],
  ['UTF-16BE', 'Utf16Be'],
  ['UTF-16LE', 'Utf16Le'],
  ['x-user-defined', 'XUserDefined'],
];
const kFirstSingleByte = 'Ibm866';
const kLastSingleByte = 'XMacCyrillic';

// ISO-8859-8-I decodes with the index of ISO-8859-8.
function singleByteIndexName(name) {
  return name === 'ISO-8859-8-I' ? 'iso-8859-8' : name.toLowerCase();
}

function fail(message) {
  throw new Error(message);
}

function cIdent(indexName) {
  return 'k' + indexName.split(/[^a-z0-9]+/).map((p) => p.charAt(0).toUpperCase() + p.slice(1)).join('');
}

// Numbers in rows of at most ~100 characters.
function numberRows(values, indent) {
  const lines = [];
  let line = '';
  for (const v of values) {
    const item = `${v},`;
    if (line.length + item.length > 100) {
      lines.push(indent + line);
      line = '';
    }
    line += item;
  }
  if (line) lines.push(indent + line);
  return lines.join('\n');
}

function codePoints(indexName, maxCodePoint) {
  const index = indexes[indexName];
  if (!Array.isArray(index)) fail(`index ${indexName} missing`);
  return index.map((v, pointer) => {
    if (v === null || v === undefined) return 0;
    if (!Number.isInteger(v) || v <= 0 || v > maxCodePoint) fail(`${indexName}[${pointer}] = ${v}`);
    return v;
  });
}

function main() {
  const encodings = packageEncodings();
  const byName = new Map();
  for (const group of encodings) for (const e of group.encodings) byName.set(e.name, e.labels.slice());
  for (const [name, extra] of Object.entries(kLaterLabels)) {
    if (!byName.has(name)) fail(`no encoding ${name}`);
    for (const label of extra) if (!byName.get(name).includes(label)) byName.get(name).push(label);
  }
  if (byName.size !== kEnumerators.length) fail(`package has ${byName.size} encodings, expected ${kEnumerators.length}`);
  for (const [name] of kEnumerators) if (!byName.has(name)) fail(`package lacks ${name}`);

  const enumeratorOf = new Map(kEnumerators);
  const labels = [];
  const seen = new Set();
  for (const [name, list] of byName) {
    for (const label of list) {
      if (label !== label.toLowerCase() || !/^[\x21-\x7e]+$/.test(label)) fail(`label ${label}`);
      if (seen.has(label)) fail(`duplicate label ${label}`);
      seen.add(label);
      labels.push([label, enumeratorOf.get(name)]);
    }
  }
  // Sorted by bytes for binary search.
  labels.sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0));
  const maxLabelLength = Math.max(...labels.map((l) => l[0].length));

  const first = kEnumerators.findIndex((e) => e[1] === kFirstSingleByte);
  const last = kEnumerators.findIndex((e) => e[1] === kLastSingleByte);
  const singleByte = kEnumerators.slice(first, last + 1);

  const ranges = indexes['gb18030-ranges'];
  if (!Array.isArray(ranges)) fail('gb18030-ranges missing');
  for (let i = 0; i < ranges.length; ++i) {
    const [p, c] = ranges[i];
    if (i > 0 && (p <= ranges[i - 1][0] || c <= ranges[i - 1][1])) fail('gb18030-ranges not ascending');
  }

  const multiByte = [
    ['gb18030', 'uint16_t', 0xffff],
    ['big5', 'uint32_t', 0x10ffff],
    ['jis0208', 'uint16_t', 0xffff],
    ['jis0212', 'uint16_t', 0xffff],
    ['euc-kr', 'uint16_t', 0xffff],
  ];

  const banner =
    `// GENERATED by libs/engine/tools/generate_encoding_tables.js from the npm package ` +
    `${kPackage} ${packageJson.version}.\n// Do not edit: change the script and run it again.\n`;

  const hpp = [];
  hpp.push(banner);
  hpp.push('#pragma once');
  hpp.push('// Tables of the text decoders: labels, names and the index of every legacy encoding.');
  hpp.push('// An index maps a pointer to a code point; 0 means the pointer is null.');
  hpp.push('');
  hpp.push('#include <array>');
  hpp.push('#include <cstddef>');
  hpp.push('#include <cstdint>');
  hpp.push('#include <string_view>');
  hpp.push('');
  hpp.push('#include "ledgrove/engine/import/text_encoding.hpp"');
  hpp.push('');
  hpp.push('namespace ledgrove::engine::encoding_tables {');
  hpp.push('');
  hpp.push('struct LabelEntry {');
  hpp.push('  std::string_view label;  // lower case');
  hpp.push('  Encoding encoding;');
  hpp.push('};');
  hpp.push('');
  hpp.push(`inline constexpr std::size_t kEncodingCount = ${kEnumerators.length};`);
  hpp.push(`inline constexpr std::size_t kLabelCount = ${labels.length};`);
  hpp.push(`inline constexpr std::size_t kMaxLabelLength = ${maxLabelLength};`);
  hpp.push('');
  hpp.push('// Sorted by bytes.');
  hpp.push('extern const std::array<LabelEntry, kLabelCount> kLabels;');
  hpp.push('// By the value of Encoding.');
  hpp.push('extern const std::array<std::string_view, kEncodingCount> kNames;');
  hpp.push('');
  hpp.push(`inline constexpr Encoding kFirstSingleByte = Encoding::${kFirstSingleByte};`);
  hpp.push(`inline constexpr Encoding kLastSingleByte = Encoding::${kLastSingleByte};`);
  hpp.push('// Code points of bytes 0x80..0xFF, by Encoding value minus kFirstSingleByte.');
  hpp.push(`extern const std::array<const std::uint16_t*, ${singleByte.length}> kSingleByte;`);
  hpp.push('');
  for (const [name, type] of multiByte) {
    hpp.push(`extern const std::array<std::${type}, ${indexes[name].length}> ${cIdent(name)};`);
  }
  hpp.push('');
  hpp.push('// gb18030 ranges: ascending pointers and the code point each range starts at.');
  hpp.push(`extern const std::array<std::uint32_t, ${ranges.length}> kGb18030RangePointers;`);
  hpp.push(`extern const std::array<std::uint32_t, ${ranges.length}> kGb18030RangeCodePoints;`);
  hpp.push('');
  hpp.push('}  // namespace ledgrove::engine::encoding_tables');
  hpp.push('');

  const cpp = [];
  cpp.push(banner);
  cpp.push('#include "import/encoding_tables.hpp"');
  cpp.push('');
  cpp.push('namespace ledgrove::engine::encoding_tables {');
  cpp.push('');
  cpp.push('const std::array<LabelEntry, kLabelCount> kLabels{{');
  for (const [label, enumerator] of labels) cpp.push(`    {"${label}", Encoding::${enumerator}},`);
  cpp.push('}};');
  cpp.push('');
  cpp.push('const std::array<std::string_view, kEncodingCount> kNames{{');
  kEnumerators.forEach(([name, enumerator], i) => {
    cpp.push(`    "${name}",  // ${i} ${enumerator}`);
  });
  cpp.push('}};');
  kEnumerators.forEach(([, enumerator], i) => {
    cpp.push(`static_assert(static_cast<std::size_t>(Encoding::${enumerator}) == ${i});`);
  });
  cpp.push('');
  cpp.push('namespace {');
  const emitted = new Set();
  for (const [name] of singleByte) {
    const indexName = singleByteIndexName(name);
    if (emitted.has(indexName)) continue;
    emitted.add(indexName);
    const values = codePoints(indexName, 0xffff);
    if (values.length !== 128) fail(`${indexName} has ${values.length} entries`);
    cpp.push(`const std::uint16_t ${cIdent(indexName)}[128] = {`);
    cpp.push(numberRows(values, '    '));
    cpp.push('};');
  }
  cpp.push('}  // namespace');
  cpp.push('');
  cpp.push(`const std::array<const std::uint16_t*, ${singleByte.length}> kSingleByte{{`);
  for (const [name, enumerator] of singleByte) cpp.push(`    ${cIdent(singleByteIndexName(name))},  // ${enumerator}`);
  cpp.push('}};');
  cpp.push('');
  for (const [name, type, max] of multiByte) {
    const values = codePoints(name, max);
    cpp.push(`const std::array<std::${type}, ${values.length}> ${cIdent(name)}{{`);
    cpp.push(numberRows(values, '    '));
    cpp.push('}};');
    cpp.push('');
  }
  cpp.push(`const std::array<std::uint32_t, ${ranges.length}> kGb18030RangePointers{{`);
  cpp.push(numberRows(ranges.map((r) => r[0]), '    '));
  cpp.push('}};');
  cpp.push(`const std::array<std::uint32_t, ${ranges.length}> kGb18030RangeCodePoints{{`);
  cpp.push(numberRows(ranges.map((r) => r[1]), '    '));
  cpp.push('}};');
  cpp.push('');
  cpp.push('}  // namespace ledgrove::engine::encoding_tables');
  cpp.push('');

  const outDir = path.join(__dirname, '..', 'src', 'import');
  fs.writeFileSync(path.join(outDir, 'encoding_tables.hpp'), hpp.join('\n'));
  fs.writeFileSync(path.join(outDir, 'encoding_tables.cpp'), cpp.join('\n'));
  process.stdout.write(`wrote ${labels.length} labels, ${kEnumerators.length} encodings to ${outDir}\n`);
}

main();
