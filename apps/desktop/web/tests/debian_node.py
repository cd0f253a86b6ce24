#!/usr/bin/env python3
"""Runs the web interface's npm scripts on Debian 12's own Node.js 18, the one `scripts/setup`
installs where the machine has no Node.js of its own and unpacks beside the build trees.

Usage: debian_node.py dev|scripts <unpacked Debian nodejs root> <web source folder> <scratch folder>

Each script runs as `npm run <name>` runs it: its command from package.json, through `sh -c`, with
`node_modules/.bin` first on PATH; Debian's node comes next, so every `#!/usr/bin/env node` of the
installed packages starts on it. With `dev`, the development server is started on a free port (the
README's port is fixed, and another run or a developer's server may hold it), asked for the page
and its first scripts, then ended; with `scripts`, the page is built, then tested, type-checked
and walked in one browser flow.
"""
import html.parser
import json
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

# A port another process took between our probe and the server's bind is reported by the server
# with this line, since the configuration makes it refuse any other port; then another is tried.
PORT_TAKEN = re.compile(r'Port (\d+) is already in use')
READY = re.compile(r'Local:\s+(http://\S+)')
ANSI = re.compile(r'\x1b\[[0-9;]*m')
PORT_ATTEMPTS = 20


def fail(message):
    print(f'FAIL: {message}', flush=True)
    sys.exit(1)


class Scripts:
    def __init__(self, node_root, web, scratch):
        self.web = web
        with open(os.path.join(web, 'package.json'), encoding='utf-8') as f:
            self.scripts = json.load(f)['scripts']
        self.env = dict(os.environ)
        self.env['PATH'] = os.pathsep.join([os.path.join(web, 'node_modules', '.bin'),
                                            os.path.join(node_root, 'usr', 'bin'),
                                            os.environ.get('PATH', '/usr/bin:/bin')])
        # Debian's node is a small program over libnode, which the unpacked package carries.
        libs = os.path.join(node_root, 'usr', 'lib', 'x86_64-linux-gnu')
        self.env['LD_LIBRARY_PATH'] = os.pathsep.join(p for p in [libs, os.environ.get('LD_LIBRARY_PATH')] if p)
        # Vite's dependency cache of this run alone: servers started at once never rewrite each
        # other's, nor a developer's in node_modules/.vite.
        self.env['LEDGROVE_WEB_CACHE'] = os.path.join(scratch, 'vite-cache')

    def command(self, name, args):
        return ['sh', '-c', ' '.join([self.scripts[name]] + [shlex.quote(a) for a in args])]

    def run(self, name, args=(), env=None):
        print(f'--- npm run {name} {" ".join(args)}', flush=True)
        begun = time.monotonic()
        done = subprocess.run(self.command(name, list(args)), cwd=self.web, env={**self.env, **(env or {})},
                              stdin=subprocess.DEVNULL)
        if done.returncode != 0:
            fail(f'`npm run {name}` exited {done.returncode} on Debian\'s Node.js')
        print(f'    ({time.monotonic() - begun:.1f} s)', flush=True)

    def start(self, name, args):
        return subprocess.Popen(self.command(name, args), cwd=self.web, env=self.env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                start_new_session=True)


class Output:
    """Reads a server's output to its end, and lets a caller wait for the line naming its address
    or for the end, whichever comes first."""

    def __init__(self, stream):
        self.lines = []
        self.url = None
        self.ended = False
        self.changed = threading.Condition()
        self.reader = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.reader.start()

    def _read(self, stream):
        for line in stream:
            line = ANSI.sub('', line)
            print(f'    {line.rstrip()}', flush=True)
            with self.changed:
                self.lines.append(line)
                ready = READY.search(line)
                if ready and self.url is None:
                    self.url = ready.group(1)
                self.changed.notify_all()
        with self.changed:
            self.ended = True
            self.changed.notify_all()

    def wait_ready(self):
        with self.changed:
            self.changed.wait_for(lambda: self.url is not None or self.ended)
            return self.url

    def text(self):
        with self.changed:
            return ''.join(self.lines)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def end(server, output):
    """Ends the server and everything it started (esbuild's service among them)."""
    try:
        os.killpg(server.pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    server.wait()
    try:
        os.killpg(server.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    output.reader.join()


def fetch(url):
    with urllib.request.urlopen(url) as answer:
        return answer.status, answer.headers.get('content-type', ''), answer.read().decode('utf-8')


class ModuleScripts(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.sources = []

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == 'script' and attrs.get('type') == 'module' and attrs.get('src'):
            self.sources.append(attrs['src'])


def check_page(url, web):
    """The served page is the web interface's, with the development server's client in it, and
    its script, the module it loads and a prebundled package all come back as JavaScript."""
    status, _, page = fetch(url)
    with open(os.path.join(web, 'index.html'), encoding='utf-8') as f:
        title = re.search(r'<title>[^<]*</title>', f.read()).group(0)
    if status != 200 or title not in page or '<div id="root">' not in page:
        fail(f'{url} answered {status} without the page:\n{page[:2000]}')
    parser = ModuleScripts()
    parser.feed(page)
    if '/@vite/client' not in parser.sources:
        fail(f'the page served from {url} is not the development server\'s: {parser.sources}')
    own = [s for s in parser.sources if s != '/@vite/client']
    if not own:
        fail(f'the page served from {url} loads no script of its own')
    # The first script, then the first module it imports, then a package that module takes from
    # node_modules (served from the dependency cache the server fills at start).
    script = urllib.parse.urljoin(url, own[0])
    for _ in range(3):
        status, kind, body = fetch(script)
        if status != 200 or 'javascript' not in kind:
            fail(f'{script} answered {status} {kind}:\n{body[:2000]}')
        print(f'    {script}: {status} {kind}, {len(body)} characters', flush=True)
        imports = re.findall(r'^import\s[^;]*?["\']([^"\']+)["\']', body, re.M)
        packages = [i for i in imports if '/deps/' in i]
        if packages:
            script = urllib.parse.urljoin(script, packages[0])
            status, kind, body = fetch(script)
            if status != 200 or 'javascript' not in kind:
                fail(f'{script} answered {status} {kind}:\n{body[:2000]}')
            print(f'    {script}: {status} {kind}, {len(body)} characters', flush=True)
            return
        dynamic = re.findall(r'import\(["\']([^"\']+)["\']\)', body)
        follow = [i for i in imports if not i.startswith('/@') and 'css' not in i] + dynamic
        if not follow:
            break
        script = urllib.parse.urljoin(script, follow[-1])
    fail(f'no module the page loads imports a package from the dependency cache (last: {script})')


def serve_page(scripts):
    for _ in range(PORT_ATTEMPTS):
        port = free_port()
        print(f'--- npm run dev --port {port}', flush=True)
        server = scripts.start('dev', ['--port', str(port)])
        output = Output(server.stdout)
        try:
            url = output.wait_ready()
            if url is None:
                taken = PORT_TAKEN.search(output.text())
                if taken and int(taken.group(1)) == port:
                    continue
                fail(f'`npm run dev` ended without serving the page:\n{output.text()}')
            if urllib.parse.urlsplit(url).port != port:
                fail(f'`npm run dev --port {port}` serves on {url}')
            check_page(url, scripts.web)
            return
        finally:
            end(server, output)
    fail(f'{PORT_ATTEMPTS} free ports were each taken before the server could bind them')


def main():
    mode, node_root, web, scratch_parent = sys.argv[1:5]
    if not node_root:
        fail('no folder of Debian\'s Node.js was configured (LEDGROVE_DEBIAN_NODE): run scripts/setup')
    node = os.path.join(node_root, 'usr', 'bin', 'node')
    if not os.access(node, os.X_OK):
        fail(f'no Debian Node.js at {node}: scripts/setup unpacks it there')
    os.makedirs(scratch_parent, exist_ok=True)
    with tempfile.TemporaryDirectory(dir=scratch_parent) as scratch:
        scripts = Scripts(node_root, web, scratch)
        version = subprocess.run(['node', '--version'], env=scripts.env, capture_output=True, text=True, check=True)
        found = shutil.which('node', path=scripts.env['PATH'])
        print(f'node {version.stdout.strip()} at {found}', flush=True)
        if not version.stdout.startswith('v18.') or found != node:
            fail(f'expected Debian 12\'s Node.js 18 first on PATH, found {version.stdout.strip()} at {found}')

        if mode == 'dev':
            serve_page(scripts)
        elif mode == 'scripts':
            dist = os.path.join(scratch, 'dist')
            scripts.run('build', ['--logLevel', 'warn'], env={'LEDGROVE_WEB_OUT': dist})
            if not os.path.isfile(os.path.join(dist, 'index.html')):
                fail(f'`npm run build` wrote no {dist}/index.html')
            scripts.run('test', ['--reporter=dot'])
            scripts.run('typecheck')
            scripts.run('browser-test', [dist, os.path.join(scratch, 'screenshots')],
                        env={'LEDGROVE_BROWSER_FLOW': 'signin'})
        else:
            fail(f'unknown mode {mode}: dev or scripts')
    print(f'{mode}: ran on Debian\'s Node.js', flush=True)


if __name__ == '__main__':
    main()
