#!/usr/bin/env python3
"""A demo effect server for the control panel's network tab.

Serves, with Python's own http.server on the loopback interface, an effect
list and effect files under the server paths the panel asks for:

  /NorixUploadFile/R600/list.xml
  /NorixUploadFile/R600/<category>/<effect>.filtergraph

The effects are those of a program folder's effect library (every
effect/<category>/<name>.filtergraph, the shipped LV2 effects), and the
folder's effect/default.filtergraph as the category "演示" effect "直通", so a
fresh build always has something to download.
"""
import argparse
import http.server
import os
import re
import shutil
import sys
import tempfile
from xml.sax.saxutils import escape, quoteattr

SERVER_FOLDER = os.path.join("NorixUploadFile", "R600")
DEMO_CATEGORY = "演示"
DEMO_EFFECT = "直通"


def collect(program_folder):
    """[(category, [(effect name, source file)])] in a stable order."""
    root = os.path.join(program_folder, "effect")
    library = []
    if os.path.isdir(root):
        for category in sorted(os.listdir(root)):
            folder = os.path.join(root, category)
            if not os.path.isdir(folder):
                continue
            effects = [(name[: -len(".filtergraph")], os.path.join(folder, name))
                       for name in sorted(os.listdir(folder)) if name.endswith(".filtergraph")]
            if effects:
                library.append((category, effects))
    default = os.path.join(root, "default.filtergraph")
    if os.path.isfile(default) and not any(c == DEMO_CATEGORY for c, _ in library):
        library.append((DEMO_CATEGORY, [(DEMO_EFFECT, default)]))
    return library


def build_tree(program_folder, out):
    """Writes list.xml and the effect files under out/NorixUploadFile/R600; the number of effects."""
    served = os.path.join(out, SERVER_FOLDER)
    os.makedirs(served, exist_ok=True)
    lines = ['<?xml version="1.0" encoding="UTF-8"?>', "<effect>"]
    count = 0
    for category, effects in collect(program_folder):
        os.makedirs(os.path.join(served, category), exist_ok=True)
        lines.append("  <category description=%s>" % quoteattr(category))
        for name, source in effects:
            shutil.copyfile(source, os.path.join(served, category, name + ".filtergraph"))
            lines.append("    <item>%s</item>" % escape(name))
            count += 1
        lines.append("  </category>")
    lines.append("</effect>")
    with open(os.path.join(served, "list.xml"), "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    return count


def point_settings_at(settings, address):
    """Sets [server] addr in the panel's set.ini, keeping every other line (CRLF lines, as the panel writes)."""
    lines = []
    if os.path.exists(settings):
        with open(settings, "rb") as f:
            lines = f.read().decode("utf-8", "surrogateescape").splitlines()
    section, done, out = None, False, []
    for line in lines:
        stripped = line.strip()
        if stripped.startswith("[") and "]" in stripped:
            if section == "server" and not done:
                out.append("addr=" + address)
                done = True
            section = stripped[1:stripped.index("]")].strip().lower()
        elif section == "server" and not done and "=" in line and line.split("=", 1)[0].strip().lower() == "addr":
            out.append("addr=" + address)
            done = True
            continue
        out.append(line)
    if not done:
        if section != "server":
            out.append("[server]")
        out.append("addr=" + address)
    os.makedirs(os.path.dirname(settings) or ".", exist_ok=True)
    with open(settings + ".tmp", "wb") as f:
        f.write(("\r\n".join(out) + "\r\n").encode("utf-8", "surrogateescape"))
    os.replace(settings + ".tmp", settings)


class Handler(http.server.SimpleHTTPRequestHandler):
    # The panel sends its paths as raw UTF-8 (only spaces escaped). http.server
    # reads the request line as Latin-1 and splits it at any Unicode blank,
    # which some UTF-8 bytes are (0x85): such bytes are percent-escaped first,
    # and the path is unescaped as UTF-8 as usual.
    def parse_request(self):
        self.raw_requestline = re.sub(rb"[\x80-\xff]", lambda m: b"%%%02X" % m.group()[0], self.raw_requestline)
        return super().parse_request()

    def log_message(self, format, *args):
        sys.stderr.write("demo_effect_server: %s\n" % (format % args))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--program-folder", required=True, help="the folder whose effect/ library is served")
    parser.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (0: any free port)")
    parser.add_argument("--port-file", help="write the port chosen here once the server listens")
    parser.add_argument("--settings", help="a set.ini whose [server] addr is pointed at this server")
    args = parser.parse_args()

    out = tempfile.mkdtemp(prefix="norix-effect-server.")
    try:
        count = build_tree(args.program_folder, out)
        handler = lambda *a, **k: Handler(*a, directory=out, **k)
        with http.server.ThreadingHTTPServer(("127.0.0.1", args.port), handler) as server:
            port = server.server_address[1]
            print("demo_effect_server: %d effects on http://127.0.0.1:%d/%s/list.xml" % (count, port, "NorixUploadFile/R600"),
                  flush=True)
            if args.settings:
                point_settings_at(args.settings, "127.0.0.1:%d" % port)
            if args.port_file:
                with open(args.port_file + ".tmp", "w") as f:
                    f.write("%d\n" % port)
                os.replace(args.port_file + ".tmp", args.port_file)
            try:
                server.serve_forever()
            except KeyboardInterrupt:
                pass
    finally:
        shutil.rmtree(out, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
