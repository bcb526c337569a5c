#!/usr/bin/env python3
"""Checks olmardc-sim's JSON documents against their schemas in docs/: the report of every
bundled scenario and of runs that remove and block devices, break a kernel rule, leak pool,
fail an injected allocation or routine call and miss an expectation; and `validate --json`
of a good and a bad scenario. Exits 1 naming every document that does not match."""
import argparse
import json
import os
import subprocess
import sys
import tempfile

try:
    import jsonschema
except ImportError:
    sys.exit("python3-jsonschema is needed (Debian: apt-get install python3-jsonschema)")

STICK = """
devices:
  stick:
    vid: 0x0781
    pid: 0x5567
    strings: {manufacturer: Acme, product: Stick, serial: '4C530001'}
    configurations:
      - interfaces:
          - class: [0x08, 0x06, 0x50]
            endpoints: [{address: 0x81, type: bulk}, {address: 0x02, type: bulk}]
    storage: {blocks: 64}
  keyboard:
    vid: 0x046d
    pid: 0xc31c
    configurations: [{interfaces: [{class: [0x03, 0x01, 0x01]}]}]
machine:
  controllers: [{name: xhci0, root_hub: {usb: 3, ports: 2}}]
"""

# Removed and blocked devices, every step kind that has a status, and expectations one of
# which is not met.
BLOCKED = "name: blocked\n" + STICK + """
service:
  rules: [{match: {type: mass_storage}, action: block}]
steps:
  - plug: {port: xhci0/1, device: stick}
  - plug: {port: xhci0/2, device: keyboard}
  - write: {port: xhci0/1, lba: 0, hex: '01 02'}
  - read: {port: xhci0/1, lba: 0}
  - open: {path: '\\\\.\\OlmarDcUsb1', account: user, as: h}
  - ioctl: {handle: h, code: 0x222150, output: 8}
  - ioctl: {path: '\\\\.\\Missing', code: 0x222150}
  - close: h
  - log_level: 5
  - reset_devices
  - advance: 1s
  - idle
  - snapshot: blocked
  - unplug: {port: xhci0/1}
  - policy: {default: restrict}
  - service: stop
  - unplug_controller: xhci0
  - plug_controller: xhci0
expect:
  devices:
    - {port: xhci0/1, device: stick, decision: block, state: removed, identity: masked}
    - {port: xhci0/2, device: keyboard, state: removed}
  steps:
    - {step: 2, status: STATUS_INVALID_DEVICE_REQUEST}
  messages:
    - {type: attached, min: 1}
  etw: {none_at_or_above: critical}
"""

PLAIN = "name: plain\n" + STICK + """
steps:
  - plug: {port: xhci0/1, device: stick}
  - plug: {port: xhci0/2, device: stick}
"""

BAD = "name: bad\n" + STICK + """
steps:
  - plug: {port: xhci0/9, device: stick}
expect:
  devices: [{port: xhci0/7, state: sideways}]
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sim", required=True)
    parser.add_argument("--images", required=True)
    parser.add_argument("--source", required=True)
    args = parser.parse_args()

    def schema(name):
        with open(os.path.join(args.source, "docs", name), encoding="utf-8") as f:
            loaded = json.load(f)
        jsonschema.Draft202012Validator.check_schema(loaded)
        return jsonschema.Draft202012Validator(loaded)

    report_schema = schema("report.schema.json")
    validate_schema = schema("validate.schema.json")
    failures = []

    def check(what, validator, command, statuses):
        done = subprocess.run(command, capture_output=True, timeout=600)
        if done.returncode not in statuses:
            failures.append(f"{what}: exit status {done.returncode}, expected one of "
                            f"{sorted(statuses)}\n{done.stderr.decode(errors='replace')[-2000:]}")
            return None
        try:
            document = json.loads(done.stdout)
        except ValueError as error:
            failures.append(f"{what}: not JSON: {error}")
            return None
        for error in validator.iter_errors(document):
            place = "/".join(str(p) for p in error.absolute_path)
            failures.append(f"{what}: at /{place}: {error.message[:300]}")
        return document

    work = tempfile.mkdtemp(prefix="olmardc-schema-")

    def scenario(name, text):
        path = os.path.join(work, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    bundled = sorted(os.listdir(os.path.join(args.source, "scenarios")))
    for name in bundled:
        path = os.path.join(args.source, "scenarios", name)
        report = check(name, report_schema, [args.sim, "run", path, "--json"], {0})
        if report is not None and not report["expectations"]:
            failures.append(f"{name}: the bundled scenario expects nothing")
    blocked = scenario("blocked.yaml", BLOCKED)
    report = check("blocked", report_schema, [args.sim, "run", blocked, "--json"], {0})
    if report is not None:
        kinds = {d["status"] for d in report["devnodes"]}
        if not {"removed", "started"} <= kinds:
            failures.append(f"blocked: expected removed and started devnodes, got {kinds}")
    unmet = scenario("unmet.yaml", BLOCKED.replace("keyboard, state: removed", "keyboard, state: started"))
    report = check("unmet expectation", report_schema, [args.sim, "run", unmet, "--json"], {1})
    if report is not None and all(r["met"] for r in report["expectations"]):
        failures.append("unmet expectation: every expectation reads as met")
    plain = scenario("plain.yaml", PLAIN)
    for image in ["rule_breaker", "leaky_filter", "relations_keeper", "stop_teller", "crasher"]:
        check(image, report_schema,
              [args.sim, "run", plain, "--json", "--driver",
               os.path.join(args.images, image + ".so")], {0, 1})
    busy = os.path.join(args.source, "scenarios", "busy_desk.yaml")
    for fault in [["--fail-allocation", "17"], ["--fail-routine", "IoCreateDevice"],
                  ["--fail-routine", "ExUuidCreate:2"]]:
        check(" ".join(fault), report_schema, [args.sim, "run", busy, "--json"] + fault, {0, 1})

    check("validate good", validate_schema, [args.sim, "validate", blocked, "--json"], {0})
    bad = check("validate bad", validate_schema,
                [args.sim, "validate", scenario("bad.yaml", BAD), "--json"], {2})
    if bad is not None and len(bad["problems"]) < 3:
        failures.append(f"validate bad: expected three problems, got {bad['problems']}")

    # The schemas are not so loose that anything passes.
    report = check("default again", report_schema,
                   [args.sim, "run", os.path.join(args.source, "scenarios", "default.yaml"),
                    "--json"], {0})
    if report is not None:
        for change, label in [(lambda r: r.update(colour="blue"), "an unknown field"),
                              (lambda r: r["devnodes"][0].update(status="sideways"),
                               "an unknown devnode status"),
                              (lambda r: r.pop("format_version"), "no format version"),
                              (lambda r: r["steps"][0].pop("driver_loaded"),
                               "a step without driver_loaded")]:
            changed = json.loads(json.dumps(report))
            change(changed)
            if report_schema.is_valid(changed):
                failures.append(f"the report schema accepts {label}")

    for failure in failures:
        print(failure)
    print(f"{len(failures)} problem(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
