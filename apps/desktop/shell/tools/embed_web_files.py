#!/usr/bin/env python3
"""Compresses the built web interface with brotli and writes it as a C++ source file.

Usage: embed_web_files.py <brotli program> <dist folder> <output .cpp>

Each file becomes one Brotli stream (quality 11, 22-bit window) in a byte array; the table maps
its absolute key ("/index.html", "/assets/...") to the stream. The scripts that the HTML files
load by src get their SHA-256 hash sources in the global list; inline scripts of an HTML file
get theirs in that file's own list.
"""
import base64
import hashlib
import html.parser
import os
import subprocess
import sys


class Scripts(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.sources = []
        self.inline = []
        self._in_script = False
        self._text = []

    def handle_starttag(self, tag, attrs):
        if tag == "script":
            src = dict(attrs).get("src")
            if src:
                self.sources.append(src)
            else:
                self._in_script = True
                self._text = []

    def handle_data(self, data):
        if self._in_script:
            self._text.append(data)

    def handle_endtag(self, tag):
        if tag == "script" and self._in_script:
            self._in_script = False
            self.inline.append("".join(self._text))


def hash_source(data: bytes) -> str:
    return "'sha256-" + base64.b64encode(hashlib.sha256(data).digest()).decode() + "'"


def main():
    brotli, dist, output = sys.argv[1:4]
    keys = []
    for folder, _, names in os.walk(dist):
        for name in names:
            full = os.path.join(folder, name)
            keys.append("/" + os.path.relpath(full, dist).replace(os.sep, "/"))
    keys.sort()
    if "/index.html" not in keys:
        sys.exit("embed_web_files: no index.html in " + dist)

    global_hashes = []
    page_hashes = {}
    for key in keys:
        if not key.endswith(".html"):
            continue
        with open(dist + key, "rb") as f:
            text = f.read().decode("utf-8", "replace")
        parser = Scripts()
        parser.feed(text)
        base = key.rsplit("/", 1)[0]
        for src in parser.sources:
            if "://" in src:
                continue
            path = src if src.startswith("/") else base + "/" + src
            path = os.path.normpath(path).replace(os.sep, "/")
            if path in keys:
                digest = hash_source(open(dist + path, "rb").read())
                if digest not in global_hashes:
                    global_hashes.append(digest)
        page_hashes[key] = [hash_source(s.encode()) for s in parser.inline]

    out = ["// Generated from the built web interface; do not edit.",
           '#include "ledgrove/desktop/shell/web_files.hpp"', "",
           "namespace ledgrove::desktop::shell {", "namespace {", ""]
    for i, key in enumerate(keys):
        stream = subprocess.run([brotli, "-q", "11", "-w", "22", "-c", dist + key],
                                check=True, stdout=subprocess.PIPE).stdout
        out.append(f"// {key}: {os.path.getsize(dist + key)} bytes, {len(stream)} stored")
        out.append(f"const std::uint8_t kFile{i}[] = {{")
        for start in range(0, len(stream), 24):
            out.append("  " + ",".join(str(b) for b in stream[start:start + 24]) + ",")
        out.append("};")
    out += ["", "StoredWebFiles make_table() {", "  StoredWebFiles t;"]
    for i, key in enumerate(keys):
        out.append(f'  t.files.emplace("{key}", std::span<const std::uint8_t>(kFile{i}, sizeof kFile{i}));')
    for h in global_hashes:
        out.append(f'  t.global_script_hashes.emplace_back("{h}");')
    for key, hashes in page_hashes.items():
        items = ", ".join(f'"{h}"' for h in hashes)
        out.append(f'  t.page_hashes.emplace("{key}", std::vector<std::string>{{{items}}});')
    out += ["  return t;", "}", "", "}  // namespace", "",
            "const StoredWebFiles& built_in_web_files() {",
            "  static const StoredWebFiles table = make_table();",
            "  return table;", "}", "", "}  // namespace ledgrove::desktop::shell", ""]
    tmp = output + ".tmp"
    with open(tmp, "w") as f:
        f.write("\n".join(out))
    os.replace(tmp, output)


if __name__ == "__main__":
    main()
