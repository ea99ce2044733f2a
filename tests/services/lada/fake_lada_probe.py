#!/usr/bin/python3
# Stands in for the restoration runtime's probe command.  What it does is read from the file
# "fake-mode" beside it: "ready <backend>" prints a report proving that backend; "sleep" never
# answers; "not-ready" prints a consistent report without proof; "garbage" prints no JSON.
import json, os, sys, time

here = os.path.dirname(os.path.abspath(__file__))
mode = open(os.path.join(here, "fake-mode")).read().split()
args = sys.argv[1:]
config = json.load(open(args[args.index("--config") + 1]))
requested = args[args.index("--backend") + 1]

if mode[0] == "sleep":
    time.sleep(3600)
if mode[0] == "garbage":
    print("not json")
    sys.stderr.write("probe crashed\n")
    sys.exit(3)

active = mode[1] if len(mode) > 1 else "cuda"
ready = mode[0] == "ready"
models_ok = all(os.path.isfile(m["path"]) for m in config["models"])
report = {
    "addon_version": "0.1.0",
    "protocol_version": config["protocol_version"],
    "upstream_revision": config["upstream_revision"],
    "revision_compatible": True,
    "model_revision": config["model_revision"],
    "model_revision_compatible": True,
    "weights_ready": models_ok,
    "requested_backend": requested,
    "active_backend": active if ready else None,
    "ready": ready and models_ok,
    "reason": None if ready else "fake runtime found no accelerator",
    "issues": [] if ready else ["accelerator_unavailable"],
    "backend_evidence": {"tensor_operation": ready, "active": active},
    "model_evidence": {"model_path_operation": models_ok},
}
print(json.dumps(report))
