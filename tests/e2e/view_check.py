"""Checks the operator's views of the daemon against their schemas and
against what the lab's own logs count.

    view_check.py schema SCHEMA JSON_OUTPUT
    view_check.py counters STATS_JSON SIM_LOG NVME_LOG
    view_check.py metrics METRICS_FILE STATS_JSON

schema: JSON_OUTPUT is one document on one line and valid against SCHEMA.
counters: the PDUs sent and received per kind, the heartbeats heard and
the nvme calls per command (with their failures) equal what kiv-sim's JSON
log and kiv-nvme-sim's invocation log count.
metrics: the metrics file parses as Prometheus text exposition and every
counter in it equals the stats document.

Exit status 0 when all holds, 1 otherwise, 77 without a needed module.
"""
import json
import sys

# kiv-sim's kinds of received PDUs, as the daemon counts the PDUs it sent.
SIM_KIND = {
    "basic_reg": "dev_attr_reg", "ext_reg": "dev_attr_reg", "failover_reg": "dev_attr_reg",
    "reg_other": "dev_attr_reg", "query_targets": "dev_attr_qry", "query_verify": "dev_attr_qry",
    "query_other": "dev_attr_qry", "dereg": "dev_dereg", "scn_reg": "scn_reg", "scn_rsp": "scn_rsp",
    "esi_rsp": "esi_rsp", "unknown": "other",
}
# Function ids of the PDUs kiv-sim sends, as the daemon counts them received.
FID_KIND = {
    0x0001: "dev_attr_reg", 0x0002: "dev_attr_qry", 0x0004: "dev_dereg", 0x0005: "scn_reg",
    0x0008: "scn", 0x000D: "esi", 0x000E: "heartbeat", 0x8001: "dev_attr_reg_rsp",
    0x8002: "dev_attr_qry_rsp", 0x8004: "dev_dereg_rsp", 0x8005: "scn_reg_rsp", 0x8008: "scn_rsp",
    0x800D: "esi_rsp",
}
NVME_COMMANDS = ("discover", "connect", "disconnect")


def lines(path):
    with open(path, encoding="utf-8") as f:
        return [json.loads(l) for l in f if l.strip()]


def module(name, package):
    """The module, or None (said) when it is not installed."""
    try:
        return __import__(name, fromlist=["_"])
    except ImportError:
        print("python3 module %s not installed (apt-get install %s)" % (name, package))
        return None


def check_schema(schema_path, json_path):
    jsonschema = module("jsonschema", "python3-jsonschema")
    if not jsonschema:
        return 77
    with open(schema_path, encoding="utf-8") as f:
        schema = json.load(f)
    with open(json_path, "rb") as f:
        raw = f.read()
    if not raw.endswith(b"\n") or raw.count(b"\n") != 1:
        print("not one line: %r" % raw[:200])
        return 1
    errors = sorted(jsonschema.Draft202012Validator(schema).iter_errors(json.loads(raw)), key=str)
    for e in errors:
        print("schema: %s at %s" % (e.message, "/".join(str(p) for p in e.absolute_path)))
    return 1 if errors else 0


def check_counters(stats_path, sim_path, nvme_path):
    with open(stats_path, encoding="utf-8") as f:
        stats = json.load(f)
    sim = lines(sim_path)
    nvme = lines(nvme_path)
    want_sent = {k: 0 for k in stats["pdus"]["sent"]}
    want_received = {k: 0 for k in stats["pdus"]["received"]}
    heard = 0
    for l in sim:
        if l.get("event") == "pdu":
            want_sent[SIM_KIND.get(l.get("kind"), "other")] += 1
        elif l.get("event") == "sent":
            want_received[FID_KIND.get(l.get("fid"), "other")] += 1
        elif l.get("event") == "heartbeat":
            heard += l.get("hosts", 0)
    want_nvme = {c: [0, 0] for c in NVME_COMMANDS}
    for l in nvme:
        # The log leaves the program's own name out.
        argv = l.get("argv", [])
        if argv and argv[0] in want_nvme:
            want_nvme[argv[0]][0] += 1
            want_nvme[argv[0]][1] += 1 if l.get("status") != 0 else 0
    problems = []
    for what, want, got in (("sent", want_sent, stats["pdus"]["sent"]),
                            ("received", want_received, stats["pdus"]["received"])):
        for k in want:
            if want[k] != got[k]:
                problems.append("PDUs %s %s: logs %d, stats %d" % (what, k, want[k], got[k]))
    if heard != stats["heartbeats"]["heard"]:
        problems.append("heartbeats heard: logs %d, stats %d" % (heard, stats["heartbeats"]["heard"]))
    for c, (calls, failures) in want_nvme.items():
        got = stats["nvme"][c]
        if (calls, failures) != (got["calls"], got["failures"]):
            problems.append("nvme %s: logs %d calls %d failed, stats %d calls %d failed"
                            % (c, calls, failures, got["calls"], got["failures"]))
    for p in problems:
        print(p)
    return 1 if problems else 0


def check_metrics(metrics_path, stats_path):
    parser = module("prometheus_client.parser", "python3-prometheus-client")
    if not parser:
        return 77
    with open(metrics_path, encoding="utf-8") as f:
        text = f.read()
    with open(stats_path, encoding="utf-8") as f:
        stats = json.load(f)
    samples = {}
    for family in parser.text_string_to_metric_families(text):
        for s in family.samples:
            samples[(s.name, tuple(sorted(s.labels.items())))] = s.value
    want = {
        ("kiv_pdus_malformed_total", ()): stats["pdus"]["malformed"],
        ("kiv_heartbeats_heard_total", ()): stats["heartbeats"]["heard"],
        ("kiv_heartbeats_dropped_total", ()): stats["heartbeats"]["dropped"],
        ("kiv_failovers_total", ()): stats["failovers"],
        ("kiv_scns_total", ()): stats["scns"],
        ("kiv_esis_answered_total", ()): stats["esis"]["answered"],
        ("kiv_esis_missed_total", ()): stats["esis"]["missed"],
        ("kiv_registrations_retried_total", ()): stats["registrations_retried"],
        ("kiv_controllers_reconnected_total", ()): stats["controllers_reconnected"],
        ("kiv_start_time_seconds", ()): stats["started_at"],
        ("kiv_packet_counters_known", ()): 1,
    }
    for kind, n in stats["pdus"]["sent"].items():
        want[("kiv_pdus_sent_total", (("kind", kind),))] = n
    for kind, n in stats["pdus"]["received"].items():
        want[("kiv_pdus_received_total", (("kind", kind),))] = n
    for command, c in stats["nvme"].items():
        labels = (("command", command),)
        want[("kiv_nvme_calls_total", labels)] = c["calls"]
        want[("kiv_nvme_call_failures_total", labels)] = c["failures"]
        want[("kiv_nvme_call_timeouts_total", labels)] = c["timeouts"]
        want[("kiv_nvme_call_longest_seconds", labels)] = c["longest_ms"] / 1000.0
    problems = ["%s%s: metrics %s, stats %s" % (k[0], dict(k[1]), samples.get(k), v)
                for k, v in sorted(want.items()) if samples.get(k) is None or abs(samples[k] - v) > 1e-9]
    for p in problems:
        print(p)
    return 1 if problems else 0


def main():
    what = sys.argv[1]
    if what == "schema":
        return check_schema(*sys.argv[2:4])
    if what == "counters":
        return check_counters(*sys.argv[2:5])
    if what == "metrics":
        return check_metrics(*sys.argv[2:4])
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main())
