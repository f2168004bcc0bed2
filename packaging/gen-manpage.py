#!/usr/bin/env python3
"""Writes the manual page du-ze-reraror(8) from a template and the agent's own
option catalogue, as the built binary prints it with -help-json (the public
options only), so that the page lists exactly the options the agent takes.

    gen-manpage.py BINARY TEMPLATE OUTPUT

OUTPUT.gz beside it is the page as installed (gzip -9n, reproducible).
"""
import gzip
import json
import os
import subprocess
import sys


def roff(text):
    """Text as roff reads it literally: backslashes and hyphens escaped, and no
    line that starts with a control character."""
    text = text.replace("\\", "\\e").replace("-", "\\-")
    lines = []
    for line in text.split("\n"):
        if line.startswith((".", "'")):
            line = "\\&" + line
        lines.append(line)
    return "\n".join(lines)


def options_section(options):
    out = []
    for opt in options:
        out.append(".TP")
        out.append("\\fB\\-%s\\fR" % roff(opt["name"]))
        out.append(roff(opt["description"]) or "(no description)")
        if opt["default"] != "":
            out.append(".br")
            # A list may break after its commas: a long one fits the line.
            default = roff(opt["default"]).replace(",", ",\\:")
            out.append('Default: \\(lq%s\\(rq.' % default)
    return "\n".join(out)


def main():
    binary, template, output = sys.argv[1:4]
    # The catalogue as built, unaffected by the machine that builds it: no
    # configuration file and no HX_ variable of the build's environment.
    env = {k: v for k, v in os.environ.items() if not k.startswith("HX_")}
    result = subprocess.run([binary, "-config-file=", "-help-json"], env=env,
                            capture_output=True, text=True, check=True)
    catalogue = json.loads(result.stdout)
    options = sorted(catalogue["options"], key=lambda o: o["name"])
    with open(template, encoding="utf-8") as f:
        page = f.read()
    page = page.replace("@VERSION@", roff(catalogue["version"]))
    page = page.replace("@OPTIONS@", options_section(options))
    if "@" in page.replace("\\(at", ""):
        leftover = [w for w in page.split() if w.startswith("@") and w.endswith("@")]
        if leftover:
            sys.exit("gen-manpage.py: unknown placeholders in %s: %s" % (template, leftover))
    tmp = output + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(page)
    os.replace(tmp, output)
    with open(tmp, "wb") as raw:
        with gzip.GzipFile(filename="", mode="wb", compresslevel=9, fileobj=raw, mtime=0) as f:
            f.write(page.encode("utf-8"))
    os.replace(tmp, output + ".gz")


if __name__ == "__main__":
    main()
