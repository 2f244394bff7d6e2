#!/usr/bin/env python3
"""Checks an answer of camstream --status with real parsers.

  status_check.py state SCHEMA FILE   validates FILE (a /state body) against the JSON Schema
  status_check.py metrics FILE        parses FILE (a /metrics body) with prometheus_client's
                                      parser, checks every histogram's buckets, and prints one
                                      sample a line: NAME{LABEL=VALUE,...} VALUE, labels sorted

Exit status 0 when the answer holds, 1 with the reasons on standard error when it does not.
"""
import json
import math
import sys


def check_state(schema_path, path):
    import jsonschema

    with open(schema_path, encoding="utf-8") as f:
        schema = json.load(f)
    with open(path, encoding="utf-8") as f:
        state = json.load(f)
    validator = jsonschema.Draft202012Validator(schema, format_checker=jsonschema.FormatChecker())
    errors = sorted(validator.iter_errors(state), key=lambda e: list(e.path))
    for error in errors:
        print("/".join(str(p) for p in error.path) + ": " + error.message, file=sys.stderr)
    return 1 if errors else 0


def check_histogram(family, problems):
    buckets = [s for s in family.samples if s.name.endswith("_bucket")]
    counts = [s for s in family.samples if s.name.endswith("_count")]
    bounds = [float(s.labels["le"]) for s in buckets]
    if bounds != sorted(bounds) or not bounds or not math.isinf(bounds[-1]):
        problems.append(f"{family.name}: buckets out of order or without +Inf")
    values = [s.value for s in buckets]
    if values != sorted(values):
        problems.append(f"{family.name}: buckets not cumulative")
    if len(counts) != 1 or not values or counts[0].value != values[-1]:
        problems.append(f"{family.name}: _count is not the +Inf bucket")


def check_metrics(path):
    from prometheus_client.parser import text_string_to_metric_families

    with open(path, encoding="utf-8") as f:
        text = f.read()
    problems = []
    lines = []
    try:
        for family in text_string_to_metric_families(text):
            if family.type == "unknown":
                problems.append(f"{family.name}: no TYPE line")
            if family.type == "histogram":
                check_histogram(family, problems)
            for sample in family.samples:
                labels = ",".join(f"{k}={v}" for k, v in sorted(sample.labels.items()))
                lines.append(f"{sample.name}{{{labels}}} {sample.value!r}" if labels else f"{sample.name} {sample.value!r}")
    except ValueError as error:
        problems.append(f"parse error: {error}")
    for problem in problems:
        print(problem, file=sys.stderr)
    if problems:
        return 1
    print("\n".join(lines))
    return 0


def main(argv):
    if len(argv) == 4 and argv[1] == "state":
        return check_state(argv[2], argv[3])
    if len(argv) == 3 and argv[1] == "metrics":
        return check_metrics(argv[2])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
