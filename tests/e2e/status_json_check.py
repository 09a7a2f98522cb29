"""Checks a `kivadm query --json` document against its schema and against
the text report of the same moment: the text rebuilt from the document
must equal what `kivadm query` printed, byte for byte.

    status_json_check.py SCHEMA JSON_OUTPUT TEXT_OUTPUT

JSON_OUTPUT and TEXT_OUTPUT are the two commands' standard output.
Exit status 0 when both hold, 1 otherwise, 77 without the jsonschema module.
"""
import json
import sys

try:
    import jsonschema
except ImportError:
    print("python3 jsonschema module not installed (apt-get install python3-jsonschema)")
    sys.exit(77)


def text_report(doc):
    """The daemon's text report, as the JSON document describes it."""
    if not doc["interfaces"]:
        return "No interfaces in list.\n"
    out = ""
    for i in doc["interfaces"]:
        server = i["server"]
        suffix = "" if server["connected"] and server["alive"] else " (No KIV server connection in Network)"
        out += "Interface: %s%s\n\t" % (i["name"], suffix)
        out += "NQN ( IP ): %s ( %s )\n" % (i["port_nqn"], i["address"])
        out += "\tKIV server_ip: %s\n" % server["address"]
        passed = i["state"]["passed"]
        out += "\tStatus:" + (" " + " ".join(passed) + "\n" if passed else "")
        out += "\tTargets:\n"
        for t in i["targets"]:
            out += "\t\t%s\n" % t["name"]
    return out


def main():
    schema_path, json_path, text_path = sys.argv[1:4]
    with open(schema_path, encoding="utf-8") as f:
        schema = json.load(f)
    with open(json_path, "rb") as f:
        raw = f.read()
    with open(text_path, "rb") as f:
        text = f.read().decode("utf-8")
    # One document on one line, nothing else on standard output.
    if not raw.endswith(b"\n") or raw.count(b"\n") != 1:
        print("not one line: %r" % raw[:200])
        return 1
    doc = json.loads(raw)
    errors = sorted(jsonschema.Draft202012Validator(schema).iter_errors(doc), key=str)
    for e in errors:
        print("schema: %s at %s" % (e.message, "/".join(str(p) for p in e.absolute_path)))
    # kivadm query prints the report as "\n %s\n".
    rebuilt = "\n " + text_report(doc) + "\n"
    if rebuilt != text:
        print("text rebuilt from the JSON differs from the text report:")
        print("  rebuilt: %r" % rebuilt)
        print("  printed: %r" % text)
        return 1
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
